// Operator-relevant events of the standby server: LogEvent formats a message of the catalogue and
// writes one record to the event log of the service's event source. Until the service object
// exists (and after it is gone) there is no event source and records are dropped silently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum EventLevel : int { kEventError = 1, kEventWarning = 2, kEventInformation = 4 };

// The catalogue's format for a message id, or an empty text for an unknown id.
const char* EventMessageFormat(uint32_t messageId);

// The arguments fill the placeholders of the message's format in order: int for %d and %x,
// const char* (UTF-8) for %s.
void LogEvent(int level, uint32_t messageId, ...);
// Writes an already formatted text (texts outside the catalogue carry message id 0).
void LogEventText(int level, std::string_view text, uint32_t messageId = 0);

// For a fatal-signal handler: writes the text (message id 0) without allocating or taking a lock
// the crashed code could hold, to the event-log file only (not to syslog). Async-signal-safe.
void LogEventTextFromSignal(int level, std::string_view text);

// Set by the service object for its lifetime: the source name and the account recorded with
// every record. Setting a source also takes away what older versions let other accounts read of
// its log. An empty source name turns the event log off again.
void SetEventSource(std::string sourceName, std::string account);
