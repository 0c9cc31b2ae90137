// The event log: one record per line appended to <home>/EventLog/<source>.log and the same record
// sent to syslog. Records carry the local time, the level (1 error, 2 warning, 4 information),
// the message id, the account and the text. Writing never fails loudly: the event log must not
// take the program down with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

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
// Every record of a log file in order; lines that do not parse are skipped.
std::vector<EventRecord> ReadEventLog(const std::string& path);

}  // namespace platform
