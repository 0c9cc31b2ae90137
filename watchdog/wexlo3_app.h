// Wexlo3, the watchdog: keeps one service running by starting it again whenever it finds it
// stopped. A named guard event per service makes it single-instance and is also how it is told to
// end ("-exit"), so an orderly stop of the server never has the watchdog fight it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/named/named_objects.h"
#include "server/runtime/thread.h"

namespace watchdog {

inline constexpr uint32_t kMinIntervalMs = 500;
inline constexpr int kDefaultStartTryMinutes = 10;

// The guard event of a service: a fixed name for the standby server (in any letter case),
// "Global\TESSIL3 GUARD:<service>" for any other.
std::string GuardEventName(const std::string& service);
// The interval argument in milliseconds; anything missing, unreadable or not above 500 is 500.
uint32_t IntervalFromArgument(const std::string* argument);
// A longer interval holds only during the first START_TRY_TIME minutes after system start.
uint32_t NextInterval(uint32_t current, uint64_t uptimeMs, int startTryMinutes);

// The checks: every interval, start the service when it is stopped, until the guard event is set.
class CWexloThread : public CThread {
public:
    CWexloThread(platform::NamedEvent& guard, std::string service, uint32_t intervalMs);

protected:
    int Run() override;

private:
    void StartServiceIfStopped() const;
    int StartTryMinutes() const;

    platform::NamedEvent& guard_;
    const std::string service_;
    uint32_t intervalMs_;
};

// The application: runs the verb of the command line and returns the exit status (always 0; a
// watchdog reports nothing).
class CWexlo3App {
public:
    int Run(const std::vector<std::string>& arguments);

private:
    static void Guard(const std::string& service, const std::string* interval);
    static void TellToExit(const std::string& service);
};

}  // namespace watchdog
