/*
 * Drives the server's periodic work from a table of task rows. CTimerSchedule keeps each row's due
 * time and a list of row indices sorted by it. On each wake-up, Tick applies the start and stop
 * requests queued from other threads under requestLock_, then fires at most the head row, which
 * only posts a code and argument. Tick changes rows and the due list without a lock, so Initialise
 * must run before the thread starts. CTimerDispatch packs each post into six bytes with
 * EncodeWork; Execute, on a pool thread, unpacks them and calls the handler found in the table
 * built at Startup.
 */
#include "server/runtime/timer_thread.h"

#include <algorithm>

#include "platform/debug_output.h"
#include "platform/text.h"
#include "server/runtime/tick.h"

// The table is built on the first call; its ids run from 1 to 10 in row order, as IsWellFormed
// requires.
const std::vector<TimerTaskDef>& DefaultTimerTasks() {
    static const std::vector<TimerTaskDef> table{
        {kTaskSaveConfig, "Save config", 60, 60},
        {kTaskConnectServer, "Connect server", 1, 30},
        {kTaskLoginServer, "Login server", TimerTaskDef::kNotScheduled, 60},
        {kTaskSyncTime, "Sync time", TimerTaskDef::kNotScheduled, 60},
        {kTaskGetAgentInfo, "Get agent info", TimerTaskDef::kNotScheduled, 60},
        {kTaskGetAgentGroupInfo, "Get agent group info", TimerTaskDef::kNotScheduled, 60},
        {kTaskUpdateAgentGroupData, "Update agent group data", 60, 300},
        {kTaskOneMinute, "1 minute", 1, 60},
        {kTaskTenSecond, "10 Second", 1, 10},
        {kTaskFiveMinute, "5 minute", 60, 300},
    };
    return table;
}

// ---------------------------------------------------------------------------------------------
// CTimerSchedule

CTimerSchedule::CTimerSchedule(std::vector<TimerTaskDef> table, PostFn post, TraceFn trace)
    : post_(std::move(post)), trace_(std::move(trace)) {
    rows_.reserve(table.size());
    for (const TimerTaskDef& def : table)
        rows_.push_back({def, 0, std::nullopt, 0});
    due_.reserve(rows_.size());
}

bool CTimerSchedule::IsWellFormed() const {
    for (size_t i = 0; i < rows_.size(); ++i) {
        // An id must equal its position plus one, because requests and Task turn an id into a row
        // index by subtracting one.
        const TimerTaskDef& def = rows_[i].def;
        // A delay or interval below "not scheduled" would put the due time before the start of
        // the tick, and an interval of 0 would fire the task on every wake-up.
        if (def.id != i + 1 || def.name == nullptr || def.intervalSeconds == 0 ||
            def.intervalSeconds < TimerTaskDef::kNotScheduled ||
            def.firstRunSeconds < TimerTaskDef::kNotScheduled) {
            return false;
        }
    }
    return true;
}

void CTimerSchedule::Initialise(uint64_t nowMs) {
    due_.clear();
    for (size_t i = 0; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        row.executions = 0;
        row.argument = 0;
        row.dueMs.reset();
        if (row.def.firstRunSeconds != TimerTaskDef::kNotScheduled) {
            // With the default table and nowMs 1000, ids 2, 8 and 9 fall due at 2000 and ids 1, 7
            // and 10 at 61000; the sort keeps them in that order.
            row.dueMs = nowMs + 1000ull * static_cast<uint64_t>(row.def.firstRunSeconds);
            due_.push_back(i);
        }
    }
    // Rows are in id order, so a stable sort puts the lower id first among equal due times.
    std::stable_sort(due_.begin(), due_.end(),
                     [this](size_t a, size_t b) { return *rows_[a].dueMs < *rows_[b].dueMs; });
}

bool CTimerSchedule::QueueRequest(SET_ITEM::Kind kind, uint32_t taskId, uint32_t argument) {
    // An out-of-range id is rejected before the lock is taken, so nothing is queued for it.
    if (taskId == 0 || taskId > rows_.size()) return false;
    LOCK_EXCLUSIVE(requestLock_);
    requests_.push_back({kind, taskId - 1, argument});
    // The flag is set after the push, under the lock, and Tick clears it before swapping. A
    // request that arrives in between is applied either now or at the next wake-up.
    requestsPosted_.store(true);
    return true;
}

bool CTimerSchedule::StartTask(uint32_t taskId, uint32_t argument) {
    return QueueRequest(SET_ITEM::kStart, taskId, argument);
}

bool CTimerSchedule::StopTask(uint32_t taskId) { return QueueRequest(SET_ITEM::kStop, taskId, 0); }

void CTimerSchedule::ApplyRequests(uint64_t nowMs) {
    std::vector<SET_ITEM> requests;
    {
        LOCK_EXCLUSIVE(requestLock_);
        // The vector is swapped out so the lock covers only the exchange and not the tracing.
        requests.swap(requests_);
    }
    for (const SET_ITEM& request : requests) {
        Row& row = rows_[request.row];
        if (request.kind == SET_ITEM::kStart) {
            RemoveFromDue(request.row);
            // The row is due now and at the head, so this same Tick fires it. After several starts
            // in one batch, the last one applied is at the head and the others wait for later
            // wake-ups.
            row.dueMs = nowMs;
            row.argument = request.argument;
            due_.insert(due_.begin(), request.row);
            trace_(TimerTraceKind::Event, row.def.name, "Start timer.");
        } else {
            trace_(TimerTraceKind::Event, row.def.name, "Stop timer.");
            RemoveFromDue(request.row);
            row.dueMs.reset();
        }
    }
}

void CTimerSchedule::Tick(uint64_t nowMs) {
    if (requestsPosted_.exchange(false)) ApplyRequests(nowMs);
    if (due_.empty()) return;
    const size_t index = due_.front();
    Row& row = rows_[index];
    // Only the head is examined, so rows due together fire on consecutive 100 ms wake-ups.
    if (nowMs < *row.dueMs) return;

    trace_(TimerTraceKind::Event, row.def.name, "is execute.");
    Fire(row);
    ++row.executions;
    due_.erase(due_.begin());
    row.dueMs.reset();
    // A once-only row stays idle until it is started again. A 10 Second row fired at 5000 is next
    // due at 15000, and its argument is kept.
    if (row.def.intervalSeconds != TimerTaskDef::kNotScheduled) {
        row.dueMs = nowMs + 1000ull * static_cast<uint64_t>(row.def.intervalSeconds);
        InsertByDue(index);
    }
}

void CTimerSchedule::Fire(Row& row) {
    // Only posts: the work runs on the pool so that a slow handler never delays the other tasks.
    post_(row.def.id, row.argument);
    // Each 1 minute firing posts a second item, with argument 0, right after its own.
    if (row.def.id == kTaskOneMinute) post_(kWorkReinstallCrashHandler, 0);
}

void CTimerSchedule::RemoveFromDue(size_t row) { std::erase(due_, row); }

void CTimerSchedule::InsertByDue(size_t row) {
    // Inserting after equal due times keeps rows that fall due together in the order they were
    // rescheduled.
    const uint64_t due = *rows_[row].dueMs;
    auto later = std::find_if(due_.begin(), due_.end(),
                              [this, due](size_t other) { return *rows_[other].dueMs > due; });
    due_.insert(later, row);
}

void CTimerSchedule::Dump(uint64_t nowMs) const {
    for (const Row& row : rows_) {
        std::string next;
        if (!row.dueMs) {
            next = "infinite";
        } else if (*row.dueMs >= nowMs) {
            next = platform::Format("%llums", static_cast<unsigned long long>(*row.dueMs - nowMs));
        } else {
            // An overdue row shows a negative distance: due 900 at now 1000 gives -100ms.
            next = platform::Format("-%llums", static_cast<unsigned long long>(nowMs - *row.dueMs));
        }
        trace_(TimerTraceKind::Dump, row.def.name,
               platform::Format("Interval: %ds Execute: %u Next: %s", row.def.intervalSeconds,
                                row.executions, next.c_str()));
    }
}

CTimerSchedule::RowState CTimerSchedule::Task(uint16_t taskId) const {
    // An unknown id gives the default state: no executions, no due time and argument 0.
    if (taskId == 0 || taskId > rows_.size()) return {};
    const auto& row = rows_[taskId - 1];
    return {row.executions, row.dueMs, row.argument};
}

std::vector<uint16_t> CTimerSchedule::DueOrder() const {
    std::vector<uint16_t> ids;
    ids.reserve(due_.size());
    for (size_t index : due_)
        ids.push_back(rows_[index].def.id);
    return ids;
}

// ---------------------------------------------------------------------------------------------
// CTimerThread

CTimerThread::CTimerThread(PostFn post, TraceFn trace, std::vector<TimerTaskDef> table)
    : schedule_(std::move(table), std::move(post), std::move(trace)) {}

CTimerThread::~CTimerThread() {
    Stop();
    Close();
}

bool CTimerThread::Startup() {
    // The rows belong to the running thread; re-initialising them under it would race.
    if (GetExitCode() != -1) return false;
    if (!schedule_.IsWellFormed()) {
        platform::OutputDebug("timer: the task table is malformed\n");
        return false;
    }
    // The schedule is initialised before Start, so the thread's first Tick sees the due times.
    schedule_.Initialise(GetTick64());
    return Start();
}

void CTimerThread::Shutdown() {
    Stop();
    Close();
}

int CTimerThread::Run() {
    // WaitForStop returns true once stop is signalled, which ends the loop. Otherwise the wait
    // lasts kWakeUpMs, so a task fires up to about 100 ms after its due time.
    while (!WaitForStop(kWakeUpMs)) {
        const uint64_t now = GetTick64();
        schedule_.Tick(now);
        if (dumpRequested_.exchange(false)) schedule_.Dump(now);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CTimerDispatch

void CTimerDispatch::Register(uint16_t code, Handler handler) {
    // Registrations keep their order; Startup uses insert_or_assign, so a code registered twice
    // keeps the later handler.
    registered_.emplace_back(code, std::move(handler));
}

size_t CTimerDispatch::BucketCountFor(size_t codes) {
    // Fewer than 17 codes get 17 buckets, and 17 to 498 codes get 499; eleven codes get 17.
    if (codes < 17) return 17;
    if (codes < 499) return 499;
    if (codes < 4999) return 4999;
    return 65537;
}

bool CTimerDispatch::Startup() {
    // The table is cleared first, so a second Startup rebuilds it from the current registrations
    // only.
    table_.clear();
    table_.rehash(BucketCountFor(registered_.size()));
    for (const auto& [code, handler] : registered_)
        table_.insert_or_assign(code, handler);
    return true;
}

void CTimerDispatch::Dispatch(uint16_t code, uint32_t argument) const {
    const auto found = table_.find(code);
    // An empty handler is skipped, just as an unknown code is.
    if (found != table_.end() && found->second) found->second(argument);
}

std::string CTimerDispatch::EncodeWork(uint16_t code, uint32_t argument) {
    std::string bytes(6, '\0');
    for (int i = 0; i < 2; ++i)
        bytes[i] = static_cast<char>(code >> (8 * i));
    for (int i = 0; i < 4; ++i)
        bytes[2 + i] = static_cast<char>(argument >> (8 * i));
    return bytes;
}

void CTimerDispatch::Execute(std::string_view bytes, void* context) {
    if (context == nullptr || bytes.size() < 6) return;
    // Each char goes through uint8_t first, so a byte of 0x80 or more is not sign-extended into
    // the higher bits.
    auto byte = [bytes](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    const auto code = static_cast<uint16_t>(byte(0) | byte(1) << 8);
    const uint32_t argument = byte(2) | byte(3) << 8 | byte(4) << 16 | byte(5) << 24;
    // Any bytes after the sixth are ignored.
    static_cast<const CTimerDispatch*>(context)->Dispatch(code, argument);
}
