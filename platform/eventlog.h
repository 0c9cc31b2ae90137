// The event log: one record per line appended to <home>/EventLog/<source>.log and the same record
// sent to syslog. Records carry the local time, the level (1 error, 2 warning, 4 information),
// the message id, the account and the text. Writing never fails loudly: the event log must not
// take the program down with it.
//
// The log is bounded, as the Windows log is by its maximum size: a file that has reached
// kEventLogFileBytes is moved aside to <source>.log.1 before the next record (older ones move on to
// .2 … .4, the oldest is dropped), so one source takes at most about 20 MiB, whatever a restart
// loop writes (tests set a smaller bound with TESSIL3_TEST_EVENTLOG_BYTES). The folder and its
// files are readable by root and the administrators' group only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.h"

namespace platform {

inline constexpr uint64_t kEventLogFileBytes = uint64_t{4} << 20;
inline constexpr int kEventLogRotatedFiles = 4;

struct EventRecord {
    std::string time;  // "%Y-%m-%d %H:%M:%S", local time
    int level = 0;
    uint32_t messageId = 0;
    std::string account;
    std::string text;
};

std::string EventLogPath(std::string_view source);
void WriteEventRecord(std::string_view source, int level, uint32_t messageId,
                      std::string_view account, std::string_view text);
// Every record of a log file, its rotated files first (oldest first), so that a rotation loses
// nothing for the reader; lines that do not parse are skipped.
std::vector<EventRecord> ReadEventLog(const std::string& path);
// Takes away what older versions let other accounts read: the folder, the file, its rotated files.
void TightenEventLog(std::string_view source);

// The event log as a fatal-signal handler may write it: no allocation and no lock that the crashed
// code could hold, only async-signal-safe calls. Prepare (normal context) keeps the file's name,
// the account and the new file's access, and a spare descriptor for a process that has run out of
// them; Write formats the record in a buffer of its own and appends it with one write, creating
// the file (and its folder) when missing, as after a rotation. The record goes to the file only:
// the syslog client takes a lock. It never rotates; the next ordinary record does.
class SignalSafeEventLog {
public:
    SignalSafeEventLog() = default;
    ~SignalSafeEventLog();
    SignalSafeEventLog(const SignalSafeEventLog&) = delete;
    SignalSafeEventLog& operator=(const SignalSafeEventLog&) = delete;

    // Normal context. An empty source turns the writer off.
    void Prepare(std::string_view source, std::string_view account);
    // Async-signal-safe. A text longer than the buffer (128 KiB) is cut. False when the writer is
    // off, another write holds the buffer for more than a second, or the file cannot be written.
    bool Write(int level, uint32_t messageId, std::string_view text);

private:
    static constexpr size_t kPathCapacity = 4096;
    static constexpr size_t kAccountCapacity = 256;
    static constexpr size_t kRecordCapacity = 128 * 1024;

    bool Acquire();
    int OpenFile();
    bool CreateFolder();

    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    bool ready_ = false;  // read and written while holding busy_
    FileAccess access_;
    int spareFd_ = -1;
    char path_[kPathCapacity] = {};
    char account_[kAccountCapacity] = {};
    // Allocated by the first Prepare and left untouched (so not resident) until a record is
    // written.
    std::unique_ptr<char[]> record_;
};

}  // namespace platform
