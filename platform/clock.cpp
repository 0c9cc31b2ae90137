/*
 * Converts between the monotonic tick, local wall-clock time and OLE dates through a day count of
 * the proleptic Gregorian calendar, and keeps a cached UTC offset so that a signal handler can
 * build local time without localtime_r. DaysFromCivil and its inverse in SignalSafeLocalNow share
 * the shift to a year that starts in March. SignalSafeLocalNow reflects the local zone only after
 * RefreshSignalSafeUtcOffset has run.
 */
#include "platform/clock.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace platform {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years start in March so the leap day falls last. For 1970-01-01: year 1969, era 4, yoe 369,
    // doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// This is −25569: subtracting it turns a day count from 1970 into an OLE day.
const int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);

std::atomic<long> signalSafeUtcOffset{0};

}  // namespace

uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint32_t TickCount32() { return static_cast<uint32_t>(MonotonicMs()); }

std::string FormatLocalTime(const char* format, std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return {};
    char buffer[128];
    // The callers' formats are checked at their call sites (the declaration carries the attribute).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const size_t length = std::strftime(buffer, sizeof buffer, format, &local);
#pragma GCC diagnostic pop
    return std::string(buffer, length);
}

std::string FormatLocalTime(const char* format) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return FormatLocalTime(format, std::time(nullptr));
#pragma GCC diagnostic pop
}

double OleDateFromTime(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return 0;
    const int64_t days =
        DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) - kOleEpochDays;
    const int64_t seconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // The fraction is the local time of day; noon adds 43200/86400 = 0.5.
    return static_cast<double>(days) + static_cast<double>(seconds) / kSecondsPerDay;
}

std::time_t TimeFromOleDate(double date) {
    const double days = std::floor(date);
    // floor keeps the fraction non-negative; 0.5 rounds to 43200 seconds, noon.
    auto seconds = static_cast<int64_t>(std::llround((date - days) * kSecondsPerDay));
    // mktime normalises an out-of-range day of month, so counting days from 1970-01-01 is enough.
    std::tm local{};
    local.tm_year = 70;
    // Date 25569 gives 25569 − 25569 = 0 days, so tm_mday 1 of January 1970.
    local.tm_mday = 1 + static_cast<int>(static_cast<int64_t>(days) + kOleEpochDays);
    local.tm_sec = static_cast<int>(seconds);
    // -1 lets mktime decide daylight saving time for that date itself.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

double OleDateNow() { return OleDateFromTime(std::time(nullptr)); }

void SleepMs(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void RefreshSignalSafeUtcOffset() {
    const time_t now = ::time(nullptr);
    tm local{};
    // A failed conversion stores zero, so SignalSafeLocalNow then reports UTC.
    signalSafeUtcOffset.store(::localtime_r(&now, &local) == nullptr ? 0 : local.tm_gmtoff);
}

CivilTime SignalSafeLocalNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t seconds = now.tv_sec + signalSafeUtcOffset.load();
    int64_t days = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder; it moves
    // to the previous day.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian), the inverse of DaysFromCivil.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    CivilTime time{};
    time.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    time.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February count with the following year in the March-based numbering.
    time.year = yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0);
    time.hour = static_cast<int>(rest / 3600);
    time.minute = static_cast<int>(rest / 60 % 60);
    time.second = static_cast<int>(rest % 60);
    return time;
}

}  // namespace platform
