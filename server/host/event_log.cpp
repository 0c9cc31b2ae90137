/*
 * Keeps the catalogue of message formats and the event source that records go to. LogEvent looks
 * up a format by message id, fills it from its variable arguments and passes the text to
 * LogEventText. LogEventText copies the source's name and account under a lock, then writes one
 * record, or drops the record while the name is empty. SetEventSource updates both the locked
 * source and the prepared signal-safe log. The signal-handler path writes only through that
 * prepared log.
 */
#include "server/host/event_log.h"

#include <cstdarg>
#include <mutex>
#include <unordered_map>

#include "platform/eventlog.h"
#include "platform/text.h"

namespace {

// Built on the first call as a function-local static, so its construction is thread-safe and needs
// no start-up order among files.
const std::unordered_map<uint32_t, const char*>& Catalogue() {
    static const std::unordered_map<uint32_t, const char*> messages = {
        {1000, "Standby Server Version: %d.%d.%d.%d"},
        {1001, "Standby server started."},
        {1002, "Standby Server Exit. Exit Code: %d"},
        {1100, "Insufficient permissions to read/write the configuration file."},
        {1102, "Authentication processing failed (line: %d)."},
        {1103, "Failed to access configuration file (line: %d??%d??Error Code: %d)."},
        {1104, "Invalid configuration file version; failed to parse configuration."},
        {1105, "Failed to update configuration data (line: %d)."},
        {1200,
         "An exception occurred while creating the socket to communicate with the primary server."},
        {1201, "Failed to create socket to communicate with the primary server."},
        {1202, "Failed to bind socket to communicate with the primary server."},
        {1203, "Failed to add event to communicate with primary server (Event ID: %d)."},
        {1204, "Unknow protocol to communicate with primary server (0x%04x)??"},
        {1210,
         "Data downloaded from primary server exceeds the limit and has been discarded. Data Type: "
         "%d; Records: %d (at most %d); File Size: %d KB (at most %d KB)."},
        {1300, "Failed to create listening socket for agent connections."},
        {1301,
         "Too many agent connection requests and exceeds the process capability of stanby server. "
         "This "
         "case has been happened at least %d times in the recent %d seconds."},
        {1302, "Agent %s cannot pass check. Reason: Illegal communication (Location: %d)."},
        {1303, "Agent %s cannot pass check. Reason: Cannot find protocol 0x%04x."},
        {1400, "Insufficient permissions to load data. Data Type: %d; Error Location: %d."},
        {1401,
         "Failed to open file while data is loading. Data Type: %d;Error Location: %d,Reason: "
         "%d|%d."},
        {1402,
         "Failed to pharse version while data is loading. Data Type: %d; Error Location: %d."},
        {1403, "Version is incorrect while data is loading. Data Type: %d."},
        {1404,
         "Failed to read data while data is loading. Data Type: %d; Error Location: %d??Reason: "
         "%d|%d."},
        {1405, "Failed to read data while data is loading. Data Type: %d; Error Location: %d."},
        {1406, "File machine ID is incorrect while data is loading. Data Type: %d."},
        {1407,
         "Dta type is incorrect while data is loading.Data Type: %d(%d); Error Location: %d."},
        {1408, "Failed to phrase data while data is loading. Data Type: %d; Error Location: %d."},
        {1430,
         "Failed  to open file while data is being saved. Data Type: %d; Error Location: %d, "
         "Reason:%d|%d."},
        {1431,
         "Failed to write to file while data is being saved. Data Type: %d; Error Location: %d, "
         "Reason: "
         "%d|%d."},
        {1500, "Failed to create poll Socket. Reason: %d, %s"},
        {1600, "Errors occurs while network communication is initializing. Reason: %d, %s"},
        {1630, "Unsupported protocol: 0x%04X"},
    };
    return messages;
}

// The source name and account travel together. They are read and written only under the mutex, and
// an empty name means the event log is off.
struct Source {
    std::mutex mutex;
    std::string name;
    std::string account;
};

// A function-local static, so the source exists before its first use, even from another file's
// static initialisation.
Source& EventSource() {
    static Source source;
    return source;
}

// Prepared whenever the source changes, so that a crash report never needs the source's lock.
platform::SignalSafeEventLog signalSafeLog;

}  // namespace

// An unknown id gives an empty format rather than nullptr, so LogEvent never hands a null format
// to the formatter.
const char* EventMessageFormat(uint32_t messageId) {
    const auto& catalogue = Catalogue();
    const auto found = catalogue.find(messageId);
    return found == catalogue.end() ? "" : found->second;
}

// The variadic arguments must match the catalogue's placeholders. For example, 1002 takes one int,
// and 1302 takes a const char* and then an int.
void LogEvent(int level, uint32_t messageId, ...) {
    va_list args;
    va_start(args, messageId);
    // The format comes from the catalogue above, whose placeholders the callers follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::string text = platform::FormatV(EventMessageFormat(messageId), args);
#pragma GCC diagnostic pop
    // Ends the argument list that va_start opened, before the record is written, so every path
    // pairs the two.
    va_end(args);
    LogEventText(level, text, messageId);
}

void LogEventText(int level, std::string_view text, uint32_t messageId) {
    Source& source = EventSource();
    std::string name, account;
    {
        // Copies the pair under the lock and writes outside it. A slow write then never blocks
        // SetEventSource, and a concurrent change never mixes an old name with a new account.
        std::lock_guard lock(source.mutex);
        name = source.name;
        account = source.account;
    }
    // With no source set, before the service object exists or after it clears the name, the record
    // is dropped silently.
    if (name.empty()) return;
    platform::WriteEventRecord(name, level, messageId, account, text);
}

// Touches neither the Source mutex nor the catalogue; it uses only the log prepared in
// SetEventSource.
void LogEventTextFromSignal(int level, std::string_view text) {
    signalSafeLog.Write(level, 0, text);
}

// Tightens access first, then prepares the signal-safe log, then swaps the locked pair. An empty
// name skips tightening, but both stores still take the empty name.
void SetEventSource(std::string sourceName, std::string account) {
    if (!sourceName.empty()) platform::TightenEventLog(sourceName);
    signalSafeLog.Prepare(sourceName, account);
    Source& source = EventSource();
    std::lock_guard lock(source.mutex);
    // Moved only after Prepare has read the arguments, so Prepare sees the real values.
    source.name = std::move(sourceName);
    source.account = std::move(account);
}
