/*
 * Tests the timer in three layers. CTimerSchedule fires one due task on each Tick(now), posting
 * through PostFn and reporting through TraceFn. CTimerThread drives a schedule on a thread of its
 * own. CTimerDispatch decodes a posted item and calls the handler registered for its code.
 * Recorder captures the posts and traces. The schedule tests move fake time forward from kStart
 * with RunBetween. The thread test routes each post through queue 3 of a CThreadPool to the
 * dispatch.
 */
#include "server/runtime/timer_thread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "server/runtime/thread_pool.h"
#include "tests/server/runtime/wait_until.h"

namespace {

using Posts = std::vector<std::pair<uint16_t, uint32_t>>;
using Trace = std::tuple<TimerTraceKind, std::string, std::string>;

// What a schedule posted and traced; filled from the timer thread in the thread tests.
struct Recorder {
    // The timer thread posts and traces while the test reads, so every member is accessed under
    // this mutex.
    std::mutex mutex;
    Posts posts;
    std::vector<Trace> traces;

    CTimerSchedule::PostFn Post() {
        // Captures this, so the Recorder must outlive the schedule or thread that holds the
        // callback.
        return [this](uint16_t code, uint32_t argument) {
            std::lock_guard<std::mutex> hold(mutex);
            posts.emplace_back(code, argument);
        };
    }
    CTimerSchedule::TraceFn TraceSink() {
        return [this](TimerTraceKind kind, std::string_view name, std::string_view text) {
            std::lock_guard<std::mutex> hold(mutex);
            // Copies the views into strings, because the traced text is read long after the call
            // returns.
            traces.emplace_back(kind, std::string(name), std::string(text));
        };
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mutex);
        posts.clear();
        traces.clear();
    }
    Posts PostsCopy() {
        // Returns a copy taken under the lock.
        std::lock_guard<std::mutex> hold(mutex);
        return posts;
    }
    std::vector<Trace> Traces(TimerTraceKind kind) {
        // Keeps only the traces of one kind, in the order they were made.
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<Trace> selected;
        for (const Trace& trace : traces) {
            if (std::get<0>(trace) == kind) selected.push_back(trace);
        }
        return selected;
    }
};

// An arbitrary start far from 0, so that offsets below are relative to it.
constexpr uint64_t kStart = 5'000'000;

struct Firing {
    uint64_t atMs;  // relative to kStart
    uint16_t code;
    uint32_t argument;
    // The defaulted == lets EXPECT_EQ compare vectors of Firing, and operator<< below lets gtest
    // print a mismatch.
    bool operator==(const Firing&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Firing& firing) {
    return out << "{" << firing.atMs << "ms, " << firing.code << ", " << firing.argument << "}";
}

class TimerScheduleTest : public testing::Test {
protected:
    // The Recorder is declared before the schedule, so it is built before the schedule takes its
    // callbacks. Initialise sets every due time relative to kStart.
    TimerScheduleTest() : schedule(DefaultTimerTasks(), recorder.Post(), recorder.TraceSink()) {
        schedule.Initialise(kStart);
    }

    // Wakes the schedule every 100 ms of fake time in [from, to] and returns what it posted.
    std::vector<Firing> RunBetween(uint64_t fromMs, uint64_t toMs) {
        std::vector<Firing> firings;
        // Steps 100 ms at a time with both ends included: RunBetween(1000, 1000) is a single
        // wake-up.
        for (uint64_t at = fromMs; at <= toMs; at += 100) {
            // Works without the mutex only because the schedule tests call Tick on this same
            // thread.
            recorder.posts.clear();
            schedule.Tick(kStart + at);
            for (const auto& [code, argument] : recorder.posts) {
                firings.push_back({at, code, argument});
            }
        }
        return firings;
    }

    static std::vector<Firing> OfCode(const std::vector<Firing>& firings, uint16_t code) {
        std::vector<Firing> selected;
        for (const Firing& firing : firings) {
            if (firing.code == code) selected.push_back(firing);
        }
        return selected;
    }

    Recorder recorder;
    CTimerSchedule schedule;
};

}  // namespace

TEST_F(TimerScheduleTest, FiresOneDueTaskPerWakeUpInDueOrderWithLowerIdsFirstOnTies) {
    // Tasks are ordered by due time, with lower ids first on ties.
    EXPECT_EQ(schedule.DueOrder(), (std::vector<uint16_t>{2, 8, 9, 1, 7, 10}));
    // Task 8 posts its own item and then the crash-handler item 11.
    EXPECT_EQ(RunBetween(0, 62000), (std::vector<Firing>{
                                        {1000, 2, 0},  // Connect server
                                        {1100, 8, 0},  // 1 minute
                                        {1100, 11, 0},
                                        {1200, 9, 0},  // 10 Second
                                        {11200, 9, 0},
                                        {21200, 9, 0},
                                        {31000, 2, 0},
                                        {31200, 9, 0},
                                        {41200, 9, 0},
                                        {51200, 9, 0},
                                        {60000, 1, 0},   // Save config
                                        {60100, 7, 0},   // Update agent group data
                                        {60200, 10, 0},  // 5 minute
                                        {61000, 2, 0},
                                        {61100, 8, 0},
                                        {61100, 11, 0},
                                        {61200, 9, 0},
                                    }));
    const auto events = recorder.Traces(TimerTraceKind::Event);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), Trace(TimerTraceKind::Event, "Connect server", "is execute."));
    // Task 9 fired at 1200, 11200, 21200, 31200, 41200, 51200 and 61200: 7 times.
    EXPECT_EQ(schedule.Task(kTaskTenSecond).executions, 7u);
}

TEST(TimerSchedule, ARescheduledTaskGoesAfterTasksDueAtTheSameTime) {
    Recorder recorder;
    CTimerSchedule schedule({{1, "every 2 s", 1, 2}, {2, "at 3 s", 3, 10}}, recorder.Post(),
                            recorder.TraceSink());
    schedule.Initialise(kStart);
    // Row 1 fires at 1000 and is due again at 3000, which ties with row 2.
    schedule.Tick(kStart + 1000);  // the first row fires and is due again at 3 s, like the second
    // Despite its lower id, the rescheduled row goes after the row already due at that time. The
    // lower-id rule ordered only the starting table.
    EXPECT_EQ(schedule.DueOrder(), (std::vector<uint16_t>{2, 1}));
    schedule.Tick(kStart + 3000);
    schedule.Tick(kStart + 3100);
    EXPECT_EQ(recorder.PostsCopy(), (Posts{{1, 0}, {2, 0}, {1, 0}}));
}

TEST_F(TimerScheduleTest, StartedIdleTaskFiresOnTheNextWakeUpWithItsArgumentThenEveryMinute) {
    // Login server starts idle, with no due time.
    EXPECT_FALSE(schedule.Task(kTaskLoginServer).dueMs.has_value());
    EXPECT_TRUE(schedule.StartTask(kTaskLoginServer, 0xC0FFEE));
    EXPECT_EQ(
        OfCode(RunBetween(500, 121000), kTaskLoginServer),
        (std::vector<Firing>{{500, 3, 0xC0FFEE}, {60500, 3, 0xC0FFEE}, {120500, 3, 0xC0FFEE}}));
    const auto events = recorder.Traces(TimerTraceKind::Event);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], Trace(TimerTraceKind::Event, "Login server", "Start timer."));
    EXPECT_EQ(events[1], Trace(TimerTraceKind::Event, "Login server", "is execute."));
}

TEST_F(TimerScheduleTest, StartingAScheduledTaskMovesItToTheHeadWithTheNewArgument) {
    // Connect server is due at 1000 too, but the started task goes first.
    EXPECT_TRUE(schedule.StartTask(kTaskSaveConfig, 77));
    EXPECT_EQ(RunBetween(1000, 1000), (std::vector<Firing>{{1000, 1, 77}}));
    EXPECT_EQ(RunBetween(1100, 1100), (std::vector<Firing>{{1100, 2, 0}}));
    // Rescheduled from its firing at 1000: 1000 + 60 s = 61000.
    EXPECT_EQ(schedule.Task(kTaskSaveConfig).dueMs, kStart + 61000);
    const auto order = schedule.DueOrder();
    // Moved in the order, not added a second time.
    EXPECT_EQ(std::count(order.begin(), order.end(), kTaskSaveConfig), 1);
    EXPECT_EQ(OfCode(RunBetween(1200, 62000), kTaskSaveConfig),
              (std::vector<Firing>{{61000, 1, 77}}));
}

TEST_F(TimerScheduleTest, StoppingMakesATaskIdleAndAnIdleTaskOnlyTraces) {
    // Stopping a task that is already idle still succeeds; it only traces "Stop timer.".
    EXPECT_TRUE(schedule.StopTask(kTaskSyncTime));  // idle
    EXPECT_TRUE(schedule.StopTask(kTaskConnectServer));
    EXPECT_TRUE(RunBetween(100, 100).empty());
    EXPECT_EQ(recorder.Traces(TimerTraceKind::Event),
              (std::vector<Trace>{{TimerTraceKind::Event, "Sync time", "Stop timer."},
                                  {TimerTraceKind::Event, "Connect server", "Stop timer."}}));
    // Connect server has left the due order, and it never fires again in the 70 s that follow.
    EXPECT_EQ(schedule.DueOrder(), (std::vector<uint16_t>{8, 9, 1, 7, 10}));
    EXPECT_FALSE(schedule.Task(kTaskConnectServer).dueMs.has_value());
    EXPECT_TRUE(OfCode(RunBetween(200, 70000), kTaskConnectServer).empty());
}

TEST_F(TimerScheduleTest, RequestsForTaskIdsOutsideTheTableAreRefusedAndChangeNothing) {
    // 0 and 11 fall just outside the 10-row table. 65539 would be 3 if cut to 16 bits, a valid id,
    // yet it is still refused.
    for (uint32_t id : {0u, 11u, 65536u + 3}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(schedule.StartTask(id, 1));
        EXPECT_FALSE(schedule.StopTask(id));
    }
    EXPECT_TRUE(RunBetween(100, 100).empty());
    EXPECT_TRUE(recorder.Traces(TimerTraceKind::Event).empty());
    EXPECT_EQ(schedule.DueOrder(), (std::vector<uint16_t>{2, 8, 9, 1, 7, 10}));
    // Confirms that the refusals above were about range: id 10 is accepted.
    EXPECT_TRUE(schedule.StartTask(10, 1));  // the last row is a valid id
}

TEST_F(TimerScheduleTest, DumpShowsIntervalExecutionsAndTimeToTheNextRun) {
    RunBetween(1000, 1200);
    recorder.Clear();
    schedule.Dump(kStart + 1500);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Save config", "Interval: 60s Execute: 0 Next: 58500ms"},
        {"Connect server", "Interval: 30s Execute: 1 Next: 29500ms"},
        {"Login server", "Interval: 60s Execute: 0 Next: infinite"},
        {"Sync time", "Interval: 60s Execute: 0 Next: infinite"},
        {"Get agent info", "Interval: 60s Execute: 0 Next: infinite"},
        {"Get agent group info", "Interval: 60s Execute: 0 Next: infinite"},
        {"Update agent group data", "Interval: 300s Execute: 0 Next: 58500ms"},
        {"1 minute", "Interval: 60s Execute: 1 Next: 59600ms"},
        {"10 Second", "Interval: 10s Execute: 1 Next: 9700ms"},
        {"5 minute", "Interval: 300s Execute: 0 Next: 58500ms"},
    };
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& [kind, name, text] : recorder.Traces(TimerTraceKind::Dump)) {
        lines.emplace_back(name, text);
    }
    EXPECT_EQ(lines, expected);

    // An overdue row shows by how much.
    recorder.Clear();
    schedule.Dump(kStart + 31250);
    const auto dump = recorder.Traces(TimerTraceKind::Dump);
    ASSERT_EQ(dump.size(), 10u);
    // Connect server was due at 31000, so at 31250 it shows -250 ms.
    EXPECT_EQ(std::get<2>(dump[1]), "Interval: 30s Execute: 1 Next: -250ms");
}

TEST(TimerThread, StartupRefusesAMalformedTable) {
    struct Case {
        const char* what;
        std::vector<TimerTaskDef> table;
        bool starts;
    };
    const std::vector<Case> cases{
        {"well formed", {{1, "a", 1, 10}, {2, "b", -1, 5}}, true},
        {"id differs from its position", {{1, "a", 1, 10}, {3, "b", -1, 5}}, false},
        {"interval of 0", {{1, "a", 1, 10}, {2, "b", -1, 0}}, false},
        {"negative interval", {{1, "a", 1, -5}}, false},
        {"negative first run", {{1, "a", -2, 10}}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Recorder recorder;
        CTimerThread thread(recorder.Post(), recorder.TraceSink(), test.table);
        EXPECT_EQ(thread.Startup(), test.starts);
        // Shutdown is called even when Startup refused the table.
        thread.Shutdown();
    }
}

TEST(TimerThread, StartedTaskReachesItsHandlerThroughThePoolAndTheDumpComesFromTheThread) {
    CTimerDispatch dispatch;
    std::atomic<uint32_t> loginArgument{0};
    // Handlers are registered before Startup, since Execute dispatches only after Startup has
    // built the table.
    dispatch.Register(kTaskLoginServer, [&](uint32_t argument) { loginArgument = argument; });
    ASSERT_TRUE(dispatch.Startup());
    CThreadPool pool;
    ASSERT_TRUE(pool.Startup());

    Recorder recorder;
    CTimerThread timer(
        [&](uint16_t code, uint32_t argument) {
            // StartTask leads to a post from the timer thread. The post becomes a pool item on
            // queue 3 carrying the encoded code and argument, and Execute decodes it with
            // &dispatch as its context.
            pool.Post(3, 0, &CTimerDispatch::Execute, CTimerDispatch::EncodeWork(code, argument),
                      &dispatch);
        },
        recorder.TraceSink());
    ASSERT_TRUE(timer.Startup());
    EXPECT_FALSE(timer.Startup());  // already running
    EXPECT_TRUE(timer.StartTask(kTaskLoginServer, 4242));
    EXPECT_TRUE(WaitUntil([&] { return loginArgument.load() == 4242; }, 2000));

    // The dump is produced on the timer thread, so the test waits for all 10 lines.
    timer.RequestDump();
    EXPECT_TRUE(
        WaitUntil([&] { return recorder.Traces(TimerTraceKind::Dump).size() == 10; }, 2000));
    const auto dump = recorder.Traces(TimerTraceKind::Dump);
    ASSERT_EQ(dump.size(), 10u);
    // The third row is Login server, which has fired once so far.
    EXPECT_EQ(std::get<1>(dump[2]), "Login server");
    EXPECT_EQ(std::get<2>(dump[2]).rfind("Interval: 60s Execute: 1 Next: ", 0), 0u);

    // The timer is stopped first, so it makes no more posts into the pool once the pool's workers
    // are gone.
    timer.Shutdown();
    pool.Shutdown();
}

TEST(TimerDispatch, ExecuteDecodesTheItemAndRunsTheHandlerOfItsCode) {
    CTimerDispatch dispatch;
    std::vector<std::pair<int, uint32_t>> calls;
    for (uint16_t code : {uint16_t{1}, uint16_t{11}, uint16_t{0x0102}}) {
        dispatch.Register(
            code, [&calls, code](uint32_t argument) { calls.emplace_back(code, argument); });
    }
    // Before the table is built nothing is dispatched.
    CTimerDispatch::Execute(CTimerDispatch::EncodeWork(1, 5), &dispatch);
    // Before Startup, Execute dispatches nothing.
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(dispatch.Startup());

    EXPECT_EQ(CTimerDispatch::EncodeWork(0x0102, 0xA1B2C3D4),
              std::string("\x02\x01\xD4\xC3\xB2\xA1", 6));
    CTimerDispatch::Execute(CTimerDispatch::EncodeWork(0x0102, 0xA1B2C3D4), &dispatch);
    CTimerDispatch::Execute(CTimerDispatch::EncodeWork(11, 0), &dispatch);
    // A code with no registered handler is ignored.
    CTimerDispatch::Execute(CTimerDispatch::EncodeWork(7, 9), &dispatch);  // unknown code
    // Five bytes are too few for an item, so nothing is dispatched.
    CTimerDispatch::Execute(CTimerDispatch::EncodeWork(1, 9).substr(0, 5), &dispatch);  // too short
    // Bytes after the first six are ignored, and (1, 8) is still dispatched.
    CTimerDispatch::Execute(CTimerDispatch::EncodeWork(1, 8) + "tail", &dispatch);
    EXPECT_EQ(calls,
              (std::vector<std::pair<int, uint32_t>>{{0x0102, 0xA1B2C3D4}, {11, 0}, {1, 8}}));
}
