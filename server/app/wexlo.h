// CWexlo: the hand-off to the watchdog program, which sits beside the server and restarts the
// service whenever it finds it stopped. The server starts it once it is fully up and tells it to
// exit before an orderly shutdown, so that the watchdog never fights a deliberate stop.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"

class CWexlo {
public:
    explicit CWexlo(std::string serviceName);

    // Starts "Wexlo3 -start <service>"; a missing or unstartable watchdog is ignored.
    void Start();
    // Collects the watchdog once it has ended (at once, when an older watchdog still guards the
    // service; or when someone ended it), so that it does not stay a zombie for the server's life.
    // Never waits. Meant to be called now and then while the server runs.
    void ReapIfEnded();
    // Runs "Wexlo3 -exit <service>" and waits up to 5 s each for it and for the watchdog that
    // Start launched, ending either one that does not finish in time.
    void Exit();

private:
    static constexpr uint32_t kExitWaitMs = 5000;
    std::unique_ptr<platform::ChildProcess> Launch(const char* verb) const;
    static void WaitOrEnd(platform::ChildProcess& process);

    std::string serviceName_;
    std::unique_ptr<platform::ChildProcess> watchdog_;
};
