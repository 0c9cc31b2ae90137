/*
 * Collects trace lines for six numbered channels and writes them to per-channel files in the Debug
 * folder of the home folder. Tracing threads format a time-stamped line and push it onto the
 * channel's queue under that channel's lock, but only while the channel's atomic enabled flag is
 * set. A separate INI thread re-reads the [DEBUG] section every iniPollMs and sets each flag, and
 * the AgentCheck address filter, from the parsed settings. The writer thread, which is this
 * object's own Run, drains the queues in small batches and appends each line to both the debug
 * output and the TraceFile. Shutdown asks the writer for one final pass through exitWord_ before
 * stopping it.
 */
#include "server/host/debug_mgr.h"

#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include "comm/host_info.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "server/host/event_log.h"
#include "server/host/trace_file.h"
#include "server/host/trace_settings.h"

namespace {

// Channel ids are the index plus one, so ChannelName and Find accept 1 to kChannelCount. Each name
// is also the channel's key in [DEBUG] and the "D_" prefix of its trace file.
constexpr const char* kChannelNames[CDebugMgr::kChannelCount] = {
    "AgentCheck", "MardokInfo", "MardokDisposal", "ASCMDisposal", "TimerThread", "CycleThread",
};
constexpr char kIniName[] = "RivaltServer3.ini";
constexpr char kSection[] = "DEBUG";
constexpr char kErrorMark[] = "ERROR: ";
// Lines moved out per lock hold, so a long queue never blocks tracers for the whole write.
constexpr size_t kLinesPerBatch = 7;
constexpr uint32_t kShutdownPollMs = 50;

// Older versions left the traces and the INI (agent addresses, account names) readable by every
// account. Everything in the Debug folder is a trace file of ours.
void KeepTracesPrivate(const std::string& ini, const std::string& folder,
                       const platform::FileAccess& access) {
    // The error_code overloads end the folder walk quietly on any error instead of throwing.
    platform::TightenPrivate(ini, access);
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        platform::TightenPrivate(it->path().string(), access);
}

std::string TimeStamp() {
    std::string now = platform::FormatLocalTime("%Y-%m-%d %H:%M:%S");
    // FormatLocalTime yields an empty string on failure, and the line then carries this text
    // instead of a time.
    return now.empty() ? "Invalid DateTime" : now;
}

}  // namespace

// The enabled flag is read without the lock on every trace call. Only queue and agentFilter need
// the mutex.
struct CDebugMgr::Channel {
    Channel(int channelId, const char* channelName) : id(channelId), name(channelName) {}

    const int id;
    const char* const name;
    std::atomic<bool> enabled{false};

    std::mutex lock;                // guards queue and agentFilter
    std::deque<std::string> queue;  // formatted UTF-8 lines, each with its line end
    std::vector<AddressRange> agentFilter;

    // ReadSettings compares the INI value with this text, so unchanged text is not parsed again
    // and does not re-run the dump handler.
    std::string lastText;             // INI thread only: the settings text parsed last
    std::unique_ptr<TraceFile> file;  // writer thread only (set up before it starts)
};

class CDebugMgr::CINIThread : public CThread {
public:
    explicit CINIThread(CDebugMgr& owner) : owner_(owner) {}
    ~CINIThread() override { Stop(); }

protected:
    int Run() override {
        platform::OutputDebug("Quenby: Test\r\n");
        // The first read comes one interval after start, when the later stages (the timer thread
        // that answers OUTPUT_INFO among them) are up.
        while (!WaitForStop(owner_.options_.iniPollMs))
            owner_.ReadSettings();
        return 0;
    }

private:
    CDebugMgr& owner_;
};

// Defaults every other option and roots the INI and Debug folder in the platform home folder.
CDebugMgr::CDebugMgr() : CDebugMgr(Options{platform::HomeFolder()}) {}

CDebugMgr::CDebugMgr(Options options)
    : options_(std::move(options)), iniThread_(std::make_unique<CINIThread>(*this)) {
    for (int i = 0; i < kChannelCount; ++i) {
        channels_[i] = std::make_unique<Channel>(i + 1, kChannelNames[i]);
    }
}

CDebugMgr::~CDebugMgr() { Shutdown(); }

const char* CDebugMgr::ChannelName(int channel) {
    return channel >= 1 && channel <= kChannelCount ? kChannelNames[channel - 1] : nullptr;
}

std::string CDebugMgr::IniPath() const { return platform::JoinPath(options_.homeFolder, kIniName); }

std::string CDebugMgr::DebugFolder() const {
    return platform::JoinPath(options_.homeFolder, "Debug");
}

CDebugMgr::Channel* CDebugMgr::Find(int channel) const {
    return channel >= 1 && channel <= kChannelCount ? channels_[channel - 1].get() : nullptr;
}

// Returns false when already started. Every channel is reset and gets a fresh TraceFile, rotating
// at rotateBytes, before any thread runs.
bool CDebugMgr::Startup() {
    if (started_) return false;
    exitWord_.store(kRunning);
    wake_.ResetEvent();
    const std::string folder = DebugFolder();
    for (auto& channel : channels_) {
        std::lock_guard guard(channel->lock);
        channel->enabled.store(false);
        channel->queue.clear();
        channel->agentFilter.clear();
        channel->lastText.clear();
        channel->file = std::make_unique<TraceFile>(folder, std::string("D_") + channel->name,
                                                    options_.rotateBytes);
    }

    // The Debug folder is created or kept readable by administrators only; a failure is logged
    // with its error number and aborts startup.
    const auto access = platform::FileAccess::For(platform::Readers::kAdministrators);
    if (const int error = platform::EnsurePrivateFolder(folder, access); error != 0) {
        LogEventText(kEventError,
                     platform::Format("Create Directory Failed.(ErrorNum: %d)", error));
        return false;
    }
    KeepTracesPrivate(IniPath(), folder, access);
    // The INI thread starts before the writer, and its first read waits one poll interval.
    if (!iniThread_->Start()) return false;
    if (!Start()) {
        // A failed stage is not shut down, so the INI thread must not be left running.
        iniThread_->Stop();
        iniThread_->Close();
        return false;
    }
    started_ = true;
    return true;
}

void CDebugMgr::Shutdown() {
    if (!started_) return;
    started_ = false;
    // The INI thread is stopped first, so no settings change or dump handler call races the final
    // flush.
    iniThread_->Stop();
    iniThread_->Close();

    exitWord_.store(kFlushRequested);
    wake_.Set();
    // Every other component has stopped by now; the writer's final pass empties the queues. A
    // writer that has died cannot answer, so it is not waited for.
    while (exitWord_.load() != kWriterDone && IsAlive())
        platform::SleepMs(kShutdownPollMs);
    Stop();
    Close();

    for (auto& channel : channels_) {
        std::lock_guard guard(channel->lock);
        channel->enabled.store(false);
        channel->queue.clear();
        channel->agentFilter.clear();
    }
}

// The acquire load sees the enabled flag stored by ReadSettings; an unknown channel counts as
// disabled.
bool CDebugMgr::IsEnabled(int channel) const {
    const Channel* found = Find(channel);
    return found != nullptr && found->enabled.load(std::memory_order_acquire);
}

void CDebugMgr::Enqueue(Channel& channel, std::string line) {
    std::lock_guard guard(channel.lock);
    channel.queue.push_back(std::move(line));
}

void CDebugMgr::Trace(int channel, std::string_view text) {
    // AgentCheck and TimerThread carry more than a text and have their own calls.
    if (channel == kTraceAgentCheck || channel == kTraceTimerThread || !IsEnabled(channel)) return;
    // Produces "<time> <text>\r\n".
    std::string line = TimeStamp();
    line.append(" ").append(text).append("\r\n");
    Enqueue(*Find(channel), std::move(line));
}

// A line is queued only when the address lies inside one of the inclusive filter ranges. For
// example, with first 10 and last 20, address 15 is kept and 21 is dropped. An empty filter drops
// every line.
void CDebugMgr::TraceAgent(uint32_t agentAddress, std::string_view text) {
    if (!IsEnabled(kTraceAgentCheck)) return;
    Channel& channel = *Find(kTraceAgentCheck);
    std::string line = TimeStamp();
    line.append(" ").append(comm::IpAddressToText(agentAddress)).append(" ").append(text);
    line.append("\r\n");
    std::lock_guard guard(channel.lock);
    for (const AddressRange& range : channel.agentFilter) {
        if (agentAddress >= range.first && agentAddress <= range.last) {
            channel.queue.push_back(std::move(line));
            return;
        }
    }
}

void CDebugMgr::TraceTimer(int kind, std::string_view taskName, std::string_view text) {
    if (!IsEnabled(kTraceTimerThread)) return;
    TraceTimerLine(kind, taskName, text);
}

void CDebugMgr::TraceTimerDump(std::string_view taskName, std::string_view text) {
    // Skips the enabled check, so these lines are queued even while TimerThread tracing is off.
    TraceTimerLine(kTimerNoTimeStamp, taskName, text);
}

void CDebugMgr::TraceTimerLine(int kind, std::string_view taskName, std::string_view text) {
    // Only kTimerNoTimeStamp drops the "<time> " prefix; the rest of the line is: Timer "name"
    // text.
    std::string line = kind == kTimerNoTimeStamp ? std::string() : TimeStamp() + " ";
    line.append("Timer \"").append(taskName).append("\" ").append(text).append("\r\n");
    Enqueue(*Find(kTraceTimerThread), std::move(line));
}

void CDebugMgr::SetTimerDumpHandler(std::function<void()> handler) {
    std::lock_guard guard(handlerMutex_);
    dumpHandler_ = std::move(handler);
}

// Takes one snapshot of the INI per pass. Unless TRACE is exactly 1, every channel is disabled and
// its lastText cleared, so turning tracing back on parses each value again.
void CDebugMgr::ReadSettings() {
    const auto profile = platform::ProfileSnapshot::Load(IniPath());
    const bool tracing = profile.GetInt(kSection, "TRACE", 0) == 1;
    for (auto& channelPointer : channels_) {
        Channel& channel = *channelPointer;
        if (!tracing) {
            channel.enabled.store(false);
            channel.lastText.clear();
            continue;
        }
        const std::string text(platform::Trim(profile.GetString(kSection, channel.name, "")));
        if (text.empty() || text.starts_with(kErrorMark)) {
            // A value marked as an error stays ignored until the administrator edits it.
            channel.enabled.store(false);
            channel.lastText.clear();
            continue;
        }
        if (text == channel.lastText) continue;
        // lastText is set before parsing, so an unparseable value is not rewritten again before
        // its marked form is read back.
        channel.lastText = text;

        auto settings = ParseTraceSettings(channel.id, text);
        if (!settings) {
            // Writes "ERROR: " plus the text back to the INI, and the next pass then sees the mark
            // and keeps the channel off.
            platform::WriteProfileString(IniPath(), kSection, channel.name, kErrorMark + text);
            channel.enabled.store(false);
            continue;
        }
        {
            // The filter is replaced before enabled is set, both under the lock that TraceAgent
            // takes to read the filter.
            std::lock_guard guard(channel.lock);
            channel.agentFilter = std::move(settings->agentFilter);
            channel.enabled.store(true);
        }
        if (settings->outputInfo) {
            // The handler is copied under handlerMutex_ and called after it is released, so it may
            // call SetTimerDumpHandler without deadlocking on the non-recursive mutex.
            std::function<void()> handler;
            {
                std::lock_guard guard(handlerMutex_);
                handler = dumpHandler_;
            }
            if (handler) handler();
        }
    }
}

int CDebugMgr::Run() {
    for (;;) {
        // exitWord_ is read before the wait. A flush request arriving during the wait gives one
        // more ordinary pass, and the next loop does the final pass without waiting.
        const int exitWord = exitWord_.load();
        if (exitWord == kRunning) {
            platform::WaitAny({&wake_, &StopEvent()}, options_.writerPassMs);
        }
        WriteQueuedLines();
        if (exitWord == kFlushRequested) {
            exitWord_.store(kWriterDone);
            return 0;
        }
        if (StopEvent().IsSet()) return 0;  // stopped without the final-pass handshake
    }
}

// Each channel in id order is drained until its queue is empty, including lines added while the
// pass runs.
void CDebugMgr::WriteQueuedLines() {
    std::vector<std::string> batch;
    batch.reserve(kLinesPerBatch);
    for (auto& channel : channels_) {
        for (;;) {
            batch.clear();
            {
                // The lock is held only to move lines out; callers never wait for the disk.
                std::lock_guard guard(channel->lock);
                while (!channel->queue.empty() && batch.size() < kLinesPerBatch) {
                    batch.push_back(std::move(channel->queue.front()));
                    channel->queue.pop_front();
                }
            }
            if (batch.empty()) break;
            for (const std::string& line : batch) {
                // Each line goes to the debug output as well as to the channel's trace file.
                platform::OutputDebug(line);
                channel->file->Append(line);
            }
        }
    }
}
