// A minimal service for the service-manager tests: records what it was started with, reports
// START_PENDING and RUNNING, and on the stop control reports STOP_PENDING and then STOPPED with
// the exit code given on its command line.
//
//   service_child <service name> <exit code>
//
// TESSIL3_TEST_MARKER, when set, names a file that receives one "key=value" line per fact.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/service.h"
#include "platform/sync.h"

extern char** environ;

namespace {

void WriteMarker(const char* path) {
    // Counted before this function opens anything of its own.
    int inherited = 0;
    for (int fd = 3; fd < 256; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) ++inherited;
    }
    const std::string temporary = std::string(path) + ".tmp";
    {
        std::ofstream out(temporary);
        char folder[4096] = {};
        out << "cwd=" << (getcwd(folder, sizeof folder) != nullptr ? folder : "?") << "\n";
        out << "ppid=" << getppid() << "\n";
        out << "sid=" << getsid(0) << "\n";
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        out << "sigterm_blocked=" << sigismember(&mask, SIGTERM) << "\n";
        out << "inherited_fds=" << inherited << "\n";
        for (char** entry = environ; *entry != nullptr; ++entry)
            out << "env:" << *entry << "\n";
    }
    std::rename(temporary.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (const char* marker = std::getenv("TESSIL3_TEST_MARKER")) WriteMarker(marker);

    platform::BlockControlSignals();
    platform::ServiceStatusReporter reporter;
    if (reporter.Connect(argv[1]) != 0) return 3;

    platform::ServiceStatus status;
    status.state = platform::ServiceState::StartPending;
    status.checkpoint = 1;
    status.waitHintMs = 3000;
    reporter.Report(status);

    platform::Event stop(platform::Event::Reset::Manual);
    platform::ControlListener listener([&stop](platform::ServiceControl control) {
        if (control == platform::ServiceControl::Stop) stop.Set();
    });
    status.state = platform::ServiceState::Running;
    status.controlsAccepted = platform::kControlsAcceptStop | platform::kControlsAcceptShutdown;
    status.checkpoint = 0;
    reporter.Report(status);

    // Bounded, so that a test that fails before stopping it leaves nothing running for long.
    const bool stopped = stop.Wait(30000);

    status.state = platform::ServiceState::StopPending;
    status.controlsAccepted = 0;
    status.checkpoint = 1;
    reporter.Report(status);
    status.state = platform::ServiceState::Stopped;
    status.checkpoint = 0;
    status.exitCode = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    reporter.Report(status);
    return stopped ? 0 : 4;
}
