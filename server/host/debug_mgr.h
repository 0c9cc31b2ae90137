// CDebugMgr: the standby server's trace channels (stage 1000, first up and last down). Callers on
// any thread only format a line and queue it; the manager's own thread, the writer, moves queued
// lines into <home>/Debug/D_<channel>.log, and a nested thread re-reads the DEBUG section of
// RivaltServer3.ini so that an administrator can switch channels on and off while the service runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/sync.h"
#include "server/runtime/component.h"
#include "server/runtime/thread.h"

enum TraceChannel : int {
    kTraceAgentCheck = 1,
    kTraceMardokInfo = 2,
    kTraceMardokDisposal = 3,
    kTraceASCMDisposal = 4,
    kTraceTimerThread = 5,
    kTraceCycleThread = 6,
};

class CDebugMgr : public CThread, public CComponent {
public:
    static constexpr int kChannelCount = 6;
    // TraceTimer kind without the time stamp (the timer dump).
    static constexpr int kTimerNoTimeStamp = 1;

    // The defaults are the production values; tests shorten them.
    struct Options {
        std::string homeFolder;
        uint64_t rotateBytes = 104857600;
        uint32_t iniPollMs = 10000;
        uint32_t writerPassMs = 1000;
    };

    CDebugMgr();  // home: platform::HomeFolder()
    explicit CDebugMgr(Options options);
    ~CDebugMgr() override;

    // Creates the Debug folder (readable by root and the administrators' group only, like the
    // traces and the INI, which it tightens) and starts the INI thread and the writer. False (with
    // an event-log record when the folder cannot be created) when tracing cannot run; the server
    // then stops.
    bool Startup() override;
    // Stops the INI thread, lets the writer write every line queued so far, then stops it.
    void Shutdown() override;

    // Costs one atomic load, so callers may test it before building an expensive text.
    bool IsEnabled(int channel) const;
    // MardokInfo, MardokDisposal, ASCMDisposal and CycleThread: "<time> <text>".
    void Trace(int channel, std::string_view text);
    // AgentCheck: "<time> <a.b.c.d> <text>", only for addresses inside the channel's IP filter.
    void TraceAgent(uint32_t agentAddress, std::string_view text);
    // TimerThread: "<time> Timer "<task>" <text>", or without "<time> " for kTimerNoTimeStamp.
    void TraceTimer(int kind, std::string_view taskName, std::string_view text);
    // The timer dump's lines: written whether or not the channel is on, without time stamp.
    void TraceTimerDump(std::string_view taskName, std::string_view text);
    // Called on the INI thread each time TimerThread's settings with OUTPUT_INFO:TRUE are taken
    // up (first read and every change of the text); it should ask the timer thread for a dump.
    void SetTimerDumpHandler(std::function<void()> handler);

    // "AgentCheck" … "CycleThread", or nullptr for an unknown channel.
    static const char* ChannelName(int channel);
    std::string IniPath() const;
    std::string DebugFolder() const;

protected:
    int Run() override;  // the writer

private:
    class CINIThread;
    struct Channel;

    Channel* Find(int channel) const;
    void Enqueue(Channel& channel, std::string line);
    void TraceTimerLine(int kind, std::string_view taskName, std::string_view text);
    void ReadSettings();      // INI thread
    void WriteQueuedLines();  // writer thread

    // The exit word's values: the stop asks for a final pass, the writer reports it done.
    static constexpr int kRunning = 0;
    static constexpr int kFlushRequested = 1;
    static constexpr int kWriterDone = 100;

    Options options_;
    std::array<std::unique_ptr<Channel>, kChannelCount> channels_;
    std::unique_ptr<CINIThread> iniThread_;
    std::atomic<int> exitWord_{kRunning};
    platform::Event wake_{platform::Event::Reset::Auto};  // cuts the writer's sleep short at stop
    std::mutex handlerMutex_;
    std::function<void()> dumpHandler_;
    bool started_ = false;
};
