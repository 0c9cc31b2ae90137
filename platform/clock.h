// Time sources: the monotonic millisecond tick (with a 32-bit view for code that must survive the
// counter's wrap), local wall-clock time, and OLE automation dates (days since 1899-12-30, local).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// Milliseconds since an arbitrary fixed point (system start), never going backwards.
uint64_t MonotonicMs();
// The low 32 bits of MonotonicMs(): wraps every 49.7 days.
uint32_t TickCount32();

// Local time as strftime text; an empty string when the conversion fails.
std::string FormatLocalTime(const char* format, std::time_t when)
    __attribute__((format(strftime, 1, 0)));
std::string FormatLocalTime(const char* format) __attribute__((format(strftime, 1, 0)));

// OLE automation dates: 0 means "never". Local time, like the records that carry them.
double OleDateFromTime(std::time_t when);
std::time_t TimeFromOleDate(double date);
double OleDateNow();

void SleepMs(uint32_t milliseconds);

// Local time for code that may not call localtime_r (it takes locks), such as a fatal-signal
// handler. The offset from UTC is the one the last RefreshSignalSafeUtcOffset found, so call that
// now and then (a change of daylight saving time shows after the next call).
struct CivilTime {
    int64_t year;
    int month, day, hour, minute, second;
};
void RefreshSignalSafeUtcOffset();
// Async-signal-safe.
CivilTime SignalSafeLocalNow();

}  // namespace platform
