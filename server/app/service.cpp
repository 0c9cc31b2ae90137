/*
 * Implements the service wrapper. ProcessCommandLine maps the first argument to a verb, and
 * RunVerb dispatches it. Install, Remove, Start and Stop talk to the service manager and record
 * any error in lastResult_ through Fail. The two run verbs go through RunService: it reports
 * StartPending, calls OnStart, waits on stopEvent_ for a Stop or Shutdown control, then calls
 * OnStop and reports Stopped. Status reports reach the manager only while RunAsService has a
 * connected reporter; in debug mode ReportStatus returns without reporting anything.
 */
#include "server/app/service.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/account.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/text.h"

extern char** environ;

using platform::ServiceState;

namespace {

// Holds the service object constructed last; the destructor clears it only if it still points at
// that object.
std::atomic<CService*> theService{nullptr};
// Shared by all reports, so checkpoints keep growing across pending states: StartPending sends 1,
// Running sends 0, and StopPending then sends 2.
std::atomic<uint32_t> checkpointCounter{0};

constexpr uint32_t kWaitHintMs = 3000;
constexpr int kStatePolls = 30;
constexpr uint32_t kStatePollMs = 1000;

// The TESSIL3_* settings of the installing environment go with the service record, so that the
// service finds the same home, namespace and record folder however it is started later.
std::vector<std::string> ServiceEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Each TESSIL3_ variable is copied whole, as "NAME=value", except TESSIL3_SERVICE_NAME.
        if (text.starts_with("TESSIL3_") && !text.starts_with("TESSIL3_SERVICE_NAME=")) {
            entries.emplace_back(text);
        }
    }
    return entries;
}

}  // namespace

CService::CService(std::string serviceName, std::string displayName, std::string dependencies,
                   std::string description)
    : serviceName_(std::move(serviceName)),
      displayName_(std::move(displayName)),
      dependencies_(std::move(dependencies)),
      description_(std::move(description)) {
    // Constructing a second service replaces the first as Instance().
    theService = this;
}

CService::~CService() {
    CService* expected = this;
    // The compare-exchange leaves Instance() alone when a later object has already taken over.
    theService.compare_exchange_strong(expected, nullptr);
}

CService* CService::Instance() { return theService.load(); }

CService::Verb CService::ParseVerb(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        // Run by hand without arguments, the program starts its service; the system account
        // itself never does, so that a misconfigured service cannot start itself in a loop.
        return platform::EqualsNoCase(platform::CurrentUserName(), "system") ? Verb::None
                                                                             : Verb::Start;
    }
    // Only the first argument is looked at, trimmed and upper-cased, so " -install " and "-i" both
    // select Install.
    const std::string verb = platform::ToUpper(platform::Trim(arguments.front()));
    static const struct {
        const char* longForm;
        const char* shortForm;
        Verb verb;
    } kVerbs[] = {{"-SERVICE", nullptr, Verb::RunAsService},
                  {"-INSTALL", "-I", Verb::Install},
                  {"-REMOVE", "-U", Verb::Remove},
                  {"-START", "-S", Verb::Start},
                  {"-STOP", "-E", Verb::Stop},
                  {"-DEBUG", "-D", Verb::RunDebug}};
    // Long and short forms are both accepted, but -SERVICE has no short form; an unknown verb
    // gives None, and ProcessCommandLine then exits 0 without doing anything.
    for (const auto& entry : kVerbs) {
        if (verb == entry.longForm || (entry.shortForm != nullptr && verb == entry.shortForm))
            return entry.verb;
    }
    return Verb::None;
}

int CService::ProcessCommandLine(const std::vector<std::string>& arguments) {
    const Verb verb = ParseVerb(arguments);
    if (verb == Verb::None) return 0;
    const bool succeeded = RunVerb(verb);
    // For the run verbs, failure means the body never ran (for example, the reporter could not
    // connect), so the system's error text is printed and the status is 1; otherwise the body's
    // own exit status is returned.
    if (verb == Verb::RunAsService || verb == Verb::RunDebug) {
        if (!succeeded)
            std::fprintf(stderr, "%s\n", platform::SystemErrorText(lastResult_).c_str());
        return succeeded ? BodyExitStatus() : 1;
    }
    if (!succeeded) {
        // Empty arguments reach this line only as the implied Start, hence the "start" label.
        std::fprintf(stderr, "%s %s: %s (error %u)\n", serviceName_.c_str(),
                     arguments.empty() ? "start" : arguments[0].c_str(),
                     platform::SystemErrorText(lastResult_).c_str(), lastResult_);
    }
    return succeeded ? 0 : 1;
}

bool CService::RunVerb(Verb verb) {
    switch (verb) {
        case Verb::RunAsService:
            return RunAsService();
        case Verb::Install:
            return Install();
        case Verb::Remove:
            return Remove();
        case Verb::Start:
            return Start();
        case Verb::Stop:
            return Stop();
        case Verb::RunDebug:
            return RunDebug();
        case Verb::None:
            break;
    }
    return false;
}

bool CService::Fail(uint32_t error) {
    lastResult_ = error;
    return false;
}

bool CService::RunAsService() {
    // Every manager verb first checks that manager_ opened without error.
    if (manager_.OpenError() != 0) return Fail(manager_.OpenError());
    auto reporter = std::make_unique<platform::ServiceStatusReporter>();
    if (const uint32_t error = reporter->Connect(serviceName_); error != 0) return Fail(error);
    // The reporter is stored only once connected, so RunService's reports reach the manager; it is
    // reset afterwards, so later ReportStatus calls return without reporting.
    statusReporter_ = std::move(reporter);
    RunService();
    statusReporter_.reset();
    lastResult_ = 0;
    return true;
}

bool CService::RunDebug() {
    // No reporter is set in debug mode, so the status calls inside RunService do nothing.
    platform::SetDebugOutputToConsole(true);
    RunService();
    lastResult_ = 0;
    return true;
}

void CService::RunService() {
    // The listener stays alive for the whole run, so controls are handled during start-up and
    // shutdown as well.
    platform::ControlListener controls(
        [this](platform::ServiceControl control) { OnControl(control); });
    ReportStatus(ServiceState::StartPending);
    // When OnStart fails, the body goes straight to Stopped without waiting and without calling
    // OnStop.
    if (OnStart()) {
        ReportStatus(ServiceState::Running);
        // The event is manual-reset, so a Stop control that arrives during StartPending stays set
        // and the wait returns at once.
        stopEvent_.Wait();
        ReportStatus(ServiceState::StopPending);
        OnStop();
    }
    ReportStatus(ServiceState::Stopped);
}

void CService::OnControl(platform::ServiceControl control) {
    switch (control) {
        case platform::ServiceControl::Stop:
        case platform::ServiceControl::Shutdown:
            stopEvent_.Set();
            break;
        case platform::ServiceControl::Interrogate:
            // Interrogate resends the current state, which also advances the checkpoint while a
            // state is pending.
            ReportStatus(status_.state);
            break;
    }
}

void CService::ReportStatus(ServiceState state) {
    if (!statusReporter_) return;
    status_.state = state;
    // Stop and Shutdown are offered only while Running; pending states and Stopped accept no
    // controls.
    status_.controlsAccepted =
        state == ServiceState::Running
            ? platform::kControlsAcceptStop | platform::kControlsAcceptShutdown
            : 0;
    const bool settled = state == ServiceState::Running || state == ServiceState::Stopped;
    status_.checkpoint = settled ? 0 : ++checkpointCounter;
    status_.waitHintMs = kWaitHintMs;
    statusReporter_->Report(status_);
}

bool CService::Install() {
    if (manager_.OpenError() != 0) return Fail(manager_.OpenError());
    // The database lock is held until lock leaves scope at the end of Install.
    platform::ServiceManager::DatabaseLock lock(manager_);
    if (lock.Error() != 0) return Fail(lock.Error());
    platform::ServiceConfig config;
    config.name = serviceName_;
    config.displayName = displayName_;
    // The installed command quotes the executable path and adds -service, so the manager runs the
    // program with the RunAsService verb.
    config.commandLine =
        platform::Format("\"%s\" %s", platform::ExecutablePath().c_str(), "-service");
    config.startType = platform::ServiceStartType::Auto;
    config.description = description_;
    config.environment = ServiceEnvironment();
    if (const uint32_t error = manager_.Install(config); error != 0) return Fail(error);
    lastResult_ = 0;
    return true;
}

bool CService::Remove() {
    if (manager_.OpenError() != 0) return Fail(manager_.OpenError());
    platform::ServiceManager::DatabaseLock lock(manager_);
    if (lock.Error() != 0) return Fail(lock.Error());
    // Stop's error, if any, is overwritten by the Remove result or by the reset to 0 below.
    Stop();  // a running service goes down first; its result does not matter here
    if (const uint32_t error = manager_.Remove(serviceName_); error != 0) return Fail(error);
    lastResult_ = 0;
    return true;
}

bool CService::Start() {
    if (manager_.OpenError() != 0) return Fail(manager_.OpenError());
    if (const uint32_t error = manager_.Start(serviceName_); error != 0) return Fail(error);
    // Start succeeds only once the service has reached Running.
    return WaitForState(ServiceState::StartPending, ServiceState::Running);
}

bool CService::Stop() {
    if (manager_.OpenError() != 0) return Fail(manager_.OpenError());
    if (const uint32_t error = manager_.Control(serviceName_, platform::ServiceControl::Stop);
        error != 0) {
        return Fail(error);
    }
    return WaitForState(ServiceState::StopPending, ServiceState::Stopped);
}

bool CService::WaitForState(ServiceState pending, ServiceState wanted) {
    // Each poll sleeps before querying, so a wait takes at least one second and at most about
    // thirty. Any state other than pending or wanted ends the loop early, and that also fails with
    // kRequestTimeout. For example, a service whose OnStart fails goes from StartPending to
    // Stopped, so Start fails.
    for (int poll = 0; poll < kStatePolls; ++poll) {
        platform::SleepMs(kStatePollMs);
        platform::ServiceStatus status;
        if (const uint32_t error = manager_.QueryStatus(serviceName_, &status); error != 0)
            return Fail(error);
        if (status.state == wanted) {
            lastResult_ = 0;
            return true;
        }
        if (status.state != pending) break;
    }
    return Fail(platform::service_error::kRequestTimeout);
}
