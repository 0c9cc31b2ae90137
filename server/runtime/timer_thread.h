// The timer tasks: one fixed table drives all periodic work of the server. CTimerSchedule keeps
// the rows in a list ordered by due time and fires them; it is plain logic driven by a millisecond
// clock. CTimerThread runs it every 100 ms. Firing a task only posts a small work item; the
// CTimerDispatch table maps the item's code to the handler that does the work on a pool thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/runtime/component.h"
#include "server/runtime/lock.h"
#include "server/runtime/thread.h"

// Task ids, which are also the work codes of their items.
enum TimerTaskId : uint16_t {
    kTaskSaveConfig = 1,
    kTaskConnectServer = 2,
    kTaskLoginServer = 3,
    kTaskSyncTime = 4,
    kTaskGetAgentInfo = 5,
    kTaskGetAgentGroupInfo = 6,
    kTaskUpdateAgentGroupData = 7,
    kTaskOneMinute = 8,
    kTaskTenSecond = 9,
    kTaskFiveMinute = 10,
};
// Posted after every "1 minute" item: re-installs the crash handler on a pool thread.
inline constexpr uint16_t kWorkReinstallCrashHandler = 11;

struct TimerTaskDef {
    uint16_t id;          // the row's position, counted from 1
    const char* name;     // the subject of the task's trace lines
    int firstRunSeconds;  // after start; kNotScheduled = only when started
    int intervalSeconds;  // kNotScheduled = fire once
    static constexpr int kNotScheduled = -1;
};

// The server's task table, in id order.
const std::vector<TimerTaskDef>& DefaultTimerTasks();

enum class TimerTraceKind {
    Event,  // a task was started, stopped or fired
    Dump,   // one line of a timer dump
};

class CTimerSchedule {
public:
    using PostFn = std::function<void(uint16_t code, uint32_t argument)>;
    using TraceFn =
        std::function<void(TimerTraceKind kind, std::string_view taskName, std::string_view text)>;

    CTimerSchedule(std::vector<TimerTaskDef> table, PostFn post, TraceFn trace);
    CTimerSchedule(const CTimerSchedule&) = delete;
    CTimerSchedule& operator=(const CTimerSchedule&) = delete;

    // False when a row's id differs from its position or an interval or delay makes no sense.
    bool IsWellFormed() const;
    size_t RowCount() const { return rows_.size(); }

    // Resets the run-time fields and schedules every row that has a first-run delay. Requests
    // queued earlier stay queued.
    void Initialise(uint64_t nowMs);
    // One wake-up: applies the queued start and stop requests, then fires the head row if due.
    void Tick(uint64_t nowMs);
    // One dump line per row, in table order.
    void Dump(uint64_t nowMs) const;

    // Callable from any thread: queue a request for the next wake-up. False (and nothing queued)
    // when the id is 0 or past the last row.
    bool StartTask(uint32_t taskId, uint32_t argument);
    bool StopTask(uint32_t taskId);

    // Inspection: the rows' run-time fields and the due list as task ids, head first.
    struct RowState {
        uint32_t executions = 0;
        std::optional<uint64_t> dueMs;
        uint32_t argument = 0;
    };
    RowState Task(uint16_t taskId) const;
    std::vector<uint16_t> DueOrder() const;

private:
    struct Row {
        TimerTaskDef def;
        uint32_t executions = 0;
        std::optional<uint64_t> dueMs;  // empty while idle
        uint32_t argument = 0;
    };
    struct SET_ITEM {
        enum Kind { kStart = 1, kStop = 2 } kind;
        size_t row;
        uint32_t argument;
    };

    bool QueueRequest(SET_ITEM::Kind kind, uint32_t taskId, uint32_t argument);
    void ApplyRequests(uint64_t nowMs);
    void Fire(Row& row);
    void RemoveFromDue(size_t row);
    // After every row due at the same time or earlier.
    void InsertByDue(size_t row);

    std::vector<Row> rows_;
    std::vector<size_t> due_;  // row indices, head first
    PostFn post_;
    TraceFn trace_;

    CLock requestLock_;
    std::vector<SET_ITEM> requests_;
    std::atomic<bool> requestsPosted_{false};
};

class CTimerThread : public CThread, public CComponent {
public:
    using PostFn = CTimerSchedule::PostFn;
    using TraceFn = CTimerSchedule::TraceFn;

    // post: queues a work item {code, argument} for the pool's timer queue.
    CTimerThread(PostFn post, TraceFn trace, std::vector<TimerTaskDef> table = DefaultTimerTasks());
    ~CTimerThread() override;

    // Initialises the schedule from the current tick and starts the thread; false when the table is
    // malformed or the thread cannot be started.
    bool Startup() override;
    void Shutdown() override;

    bool StartTask(uint32_t taskId, uint32_t argument) {
        return schedule_.StartTask(taskId, argument);
    }
    bool StopTask(uint32_t taskId) { return schedule_.StopTask(taskId); }
    // The dump is written by the timer thread on its next wake-up, since only it reads the rows.
    void RequestDump() { dumpRequested_.store(true); }

protected:
    int Run() override;

private:
    static constexpr uint32_t kWakeUpMs = 100;

    CTimerSchedule schedule_;
    std::atomic<bool> dumpRequested_{false};
};

class CTimerDispatch : public CComponent {
public:
    using Handler = std::function<void(uint32_t argument)>;

    // Before Startup; a later registration takes effect at the next Startup.
    void Register(uint16_t code, Handler handler);

    // Builds the table from the registrations; the table is read-only until Shutdown, so the pool
    // threads can dispatch without a lock.
    bool Startup() override;
    void Shutdown() override {}

    // Runs the handler of the code; an unknown code does nothing.
    void Dispatch(uint16_t code, uint32_t argument) const;

    // The pool callback of a timer work item (context: the dispatch table). An item shorter than
    // a code and an argument is ignored.
    static void Execute(std::string_view bytes, void* context);
    // The 6-byte item: code (u16) and argument (u32), little-endian.
    static std::string EncodeWork(uint16_t code, uint32_t argument);

    // Bucket count of the table for this many codes.
    static size_t BucketCountFor(size_t codes);

private:
    std::vector<std::pair<uint16_t, Handler>> registered_;
    std::unordered_map<uint16_t, Handler> table_;
};
