/*
 * Adapters that forward calls from the link layer to the timer thread, the configuration data and
 * the agent-group data, one call per method, passing results through unchanged.
 */
#include "server/link/link_services.h"

#include "server/runtime/timer_thread.h"
#include "server/store/agent_group_data.h"
#include "server/store/config_data.h"

void TimerThreadTasks::StartTask(uint32_t taskId, uint32_t argument) {
    timer_.StartTask(taskId, argument);
}

void TimerThreadTasks::StopTask(uint32_t taskId) { timer_.StopTask(taskId); }

ConnectionSettings ConfigDataLink::GetConnectionSettings() const {
    return config_.GetConnectionSettings();
}

void ConfigDataLink::SetSyncInfo(const SyncInfo& sync) { config_.SetSyncInfo(sync); }

// Asks the store for both values but returns only the guid; the sync time read alongside it is
// discarded.
DirectoryGuid DirectoryLink::GetGuid(DirectoryKind kind) const {
    DirectoryGuid guid{};
    double syncTime = 0;
    data_.GetGuidAndSyncTime(kind, &guid, &syncTime);
    return guid;
}

void DirectoryLink::Confirm(DirectoryKind kind, const DirectoryGuid& guid) {
    data_.Confirm(kind, guid);
}

// The store's success result is returned to the caller as it is.
bool DirectoryLink::ReplaceAgents(const DirectoryGuid& guid, const std::vector<AGENT_ITEM>& items) {
    return data_.ReplaceAgents(guid, items);
}

bool DirectoryLink::ReplaceGroups(const DirectoryGuid& guid,
                                  const std::vector<AGROUP_ITEM>& items) {
    return data_.ReplaceGroups(guid, items);
}
