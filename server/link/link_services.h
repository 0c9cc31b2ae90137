// What the primary-server link needs from the rest of the server, passed in at construction so
// that the link can run against the main thread's components or against test fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "server/store/config_types.h"
#include "server/store/directory_records.h"

class CAgentAndGroupData;
class CConfigData;
class CDebugMgr;
class CThreadPool;
class CTimerThread;

// Start and stop requests for the timer tasks of the link.
class ILinkTasks {
public:
    virtual ~ILinkTasks() = default;
    virtual void StartTask(uint32_t taskId, uint32_t argument) = 0;
    virtual void StopTask(uint32_t taskId) = 0;
};

// The configuration values the link reads and writes.
class ILinkConfig {
public:
    virtual ~ILinkConfig() = default;
    virtual ConnectionSettings GetConnectionSettings() const = 0;
    virtual void SetSyncInfo(const SyncInfo& sync) = 0;
};

// The mirrored directory, by protocol object kind (1 groups, 2 computers).
class ILinkDirectory {
public:
    virtual ~ILinkDirectory() = default;
    virtual DirectoryGuid GetGuid(DirectoryKind kind) const = 0;
    virtual void Confirm(DirectoryKind kind, const DirectoryGuid& guid) = 0;
    virtual bool ReplaceAgents(const DirectoryGuid& guid, const std::vector<AGENT_ITEM>& items) = 0;
    virtual bool ReplaceGroups(const DirectoryGuid& guid,
                               const std::vector<AGROUP_ITEM>& items) = 0;
};

// Adapters onto the server's own components.
class TimerThreadTasks : public ILinkTasks {
public:
    explicit TimerThreadTasks(CTimerThread& timer) : timer_(timer) {}
    void StartTask(uint32_t taskId, uint32_t argument) override;
    void StopTask(uint32_t taskId) override;

private:
    CTimerThread& timer_;
};

class ConfigDataLink : public ILinkConfig {
public:
    explicit ConfigDataLink(CConfigData& config) : config_(config) {}
    ConnectionSettings GetConnectionSettings() const override;
    void SetSyncInfo(const SyncInfo& sync) override;

private:
    CConfigData& config_;
};

class DirectoryLink : public ILinkDirectory {
public:
    explicit DirectoryLink(CAgentAndGroupData& data) : data_(data) {}
    DirectoryGuid GetGuid(DirectoryKind kind) const override;
    void Confirm(DirectoryKind kind, const DirectoryGuid& guid) override;
    bool ReplaceAgents(const DirectoryGuid& guid, const std::vector<AGENT_ITEM>& items) override;
    bool ReplaceGroups(const DirectoryGuid& guid, const std::vector<AGROUP_ITEM>& items) override;

private:
    CAgentAndGroupData& data_;
};

// Traces on a channel of the debug manager; does nothing without one.
using LinkTraceFn = std::function<void(int channel, std::string_view text)>;
using LinkTickFn = std::function<uint64_t()>;
