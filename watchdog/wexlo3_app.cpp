#include "watchdog/wexlo3_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/service.h"
#include "platform/text.h"
#include "server/runtime/tick.h"

namespace watchdog {

namespace {

constexpr const char* kGuardPrefix = "Global\\TESSIL3 GUARD:";
constexpr const char* kStandbyService = "RIVALTSERVER3";
constexpr const char* kStandbyGuard = "Global\\TESSIL3 GUARD:STBYSERVER";

// "<service>.ini" in the home folder, whatever its letter case: for the standby server that is
// the server's own RivaltServer3.ini, which both programs share.
std::string IniPath(const std::string& service) {
    const std::string folder = platform::HomeFolder();
    const std::string wanted = service + ".ini";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (platform::EqualsNoCase(entry.path().filename().string(), wanted))
            return entry.path().string();
    }
    return platform::JoinPath(folder, wanted);
}

void DetachStandardStreams() {
    const int nothing = open("/dev/null", O_RDWR);
    if (nothing < 0) return;
    for (int stream = 0; stream < 3; ++stream)
        dup2(nothing, stream);
    if (nothing > 2) close(nothing);
}

}  // namespace

std::string GuardEventName(const std::string& service) {
    return platform::EqualsNoCase(service, kStandbyService) ? kStandbyGuard
                                                            : kGuardPrefix + service;
}

uint32_t IntervalFromArgument(const std::string* argument) {
    uint32_t value = 0;
    if (argument == nullptr) return kMinIntervalMs;
    const auto [end, ec] =
        std::from_chars(argument->data(), argument->data() + argument->size(), value);
    const bool whole = ec == std::errc() && end == argument->data() + argument->size();
    return whole && value > kMinIntervalMs ? value : kMinIntervalMs;
}

uint32_t NextInterval(uint32_t current, uint64_t uptimeMs, int startTryMinutes) {
    if (current == kMinIntervalMs) return current;
    const uint64_t window =
        static_cast<uint64_t>(startTryMinutes < 0 ? 0 : startTryMinutes) * 60000;
    return uptimeMs > window ? kMinIntervalMs : current;
}

CWexloThread::CWexloThread(platform::NamedEvent& guard, std::string service, uint32_t intervalMs)
    : guard_(guard), service_(std::move(service)), intervalMs_(intervalMs) {}

int CWexloThread::Run() {
    while (guard_.Wait(intervalMs_).index == platform::NamedWaitOutcome::kTimeout &&
           !WaitForStop(0)) {
        StartServiceIfStopped();
        if (intervalMs_ != kMinIntervalMs)
            intervalMs_ = NextInterval(intervalMs_, GetTick64(), StartTryMinutes());
    }
    return 0;
}

// Failures are not reported: the next pass simply tries again.
void CWexloThread::StartServiceIfStopped() const {
    platform::ServiceManager manager;
    platform::ServiceStatus status;
    if (manager.QueryStatus(service_, &status) == 0 &&
        status.state == platform::ServiceState::Stopped) {
        manager.Start(service_);
    }
}

int CWexloThread::StartTryMinutes() const {
    return platform::GetProfileInt(IniPath(service_), "CONFIG", "START_TRY_TIME",
                                   kDefaultStartTryMinutes);
}

int CWexlo3App::Run(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return 0;
    const std::string verb = platform::ToUpper(arguments[0]);
    if (verb == "-START") Guard(arguments[1], arguments.size() > 2 ? &arguments[2] : nullptr);
    if (verb == "-EXIT") TellToExit(arguments[1]);
    return 0;
}

// The guard event stays set once set, so the main wait also completes when the thread ended first.
// A guarding watchdog may outlive whoever started it, so it lets go of the standard streams it
// inherited: a pipe it kept open would keep its reader waiting for the end.
void CWexlo3App::Guard(const std::string& service, const std::string* interval) {
    platform::NamedOpenResult result;
    const auto guard =
        platform::NamedEvent::Open(GuardEventName(service), platform::NamedOpenMode::CreateOnly,
                                   platform::NamedEvent::Reset::Manual, false, &result);
    if (!guard) return;  // another watchdog guards this service, or the event cannot be made
    DetachStandardStreams();
    CWexloThread checks(*guard, service, IntervalFromArgument(interval));
    if (!checks.Start()) return;
    guard->Wait(UINT32_MAX);
    checks.Stop();
}

void CWexlo3App::TellToExit(const std::string& service) {
    const auto guard =
        platform::NamedEvent::Open(GuardEventName(service), platform::NamedOpenMode::OpenOnly,
                                   platform::NamedEvent::Reset::Manual, false);
    if (guard) guard->Set();
}

}  // namespace watchdog
