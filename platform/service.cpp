#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

// glibc 2.36 declares the pidfd functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr const char* kDefaultFolder = "/var/lib/tessil3/services";
constexpr const char* kConfigSection = "Service";
constexpr const char* kStatusSection = "Status";
constexpr const char* kServicePath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr uint32_t kLockTimeoutMs = 5000;
// What a freshly started service gets before it reports for itself.
constexpr uint32_t kStartWaitHintMs = 2000;

// A name becomes part of a file name, so it must not be able to leave the folder. Names are
// compared without regard to case, as service names always were; the file carries the upper case.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Record values are single lines of a profile file.
bool ValidText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidEnvironmentEntry(std::string_view entry) {
    const size_t equals = entry.find('=');
    return equals != std::string_view::npos && equals > 0 && ValidText(entry);
}

bool ValidStartType(ServiceStartType type) {
    return type == ServiceStartType::Auto || type == ServiceStartType::Demand ||
           type == ServiceStartType::Disabled;
}

// Profile values lose surrounding blanks and one pair of quotes when read; quoting every string
// value on the way in brings it back exactly.
std::string Quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

std::string EnvironmentKey(size_t index) { return Format("Environment%zu", index + 1); }

uint64_t ReadNumber(const ProfileSnapshot& snapshot, std::string_view section,
                    std::string_view key) {
    const auto value = snapshot.Find(section, key);
    if (!value) return 0;
    return std::strtoull(value->c_str(), nullptr, 10);
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The service records are the administrators' to read; no other account may open the lock files
// and hold them against a start or a stop.
int LockFile(const std::string& path, uint32_t timeoutMs, bool* busy) {
    return TakeFileLock(path, FileAccess::For(Readers::kAdministrators), timeoutMs, busy);
}

// Serialises the writers of status records (a start and the service's own reports, removal) so
// that a report of the new process can never be overwritten by the start that launched it.
class StatusLock {
public:
    explicit StatusLock(const std::string& folder) {
        bool busy = false;
        fd_ = LockFile(JoinPath(folder, ".status.lock"), kLockTimeoutMs, &busy);
    }
    ~StatusLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    StatusLock(const StatusLock&) = delete;
    StatusLock& operator=(const StatusLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool WriteConfig(const std::string& path, const ServiceConfig& config) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"Name", Quoted(config.name)},
        {"DisplayName", Quoted(config.displayName)},
        {"CommandLine", Quoted(config.commandLine)},
        {"StartType", std::to_string(static_cast<uint32_t>(config.startType))},
        {"Description", Quoted(config.description)},
    };
    for (size_t i = 0; i < config.environment.size(); ++i) {
        entries.emplace_back(EnvironmentKey(i), Quoted(config.environment[i]));
    }
    return WriteProfileSection(path, kConfigSection, entries);
}

bool ReadConfig(const std::string& path, ServiceConfig* config) {
    if (!FileExists(path)) return false;
    const ProfileSnapshot snapshot = ProfileSnapshot::Load(path);
    ServiceConfig read;
    read.name = snapshot.GetString(kConfigSection, "Name", "");
    read.displayName = snapshot.GetString(kConfigSection, "DisplayName", "");
    read.commandLine = snapshot.GetString(kConfigSection, "CommandLine", "");
    read.startType =
        static_cast<ServiceStartType>(ReadNumber(snapshot, kConfigSection, "StartType"));
    read.description = snapshot.GetString(kConfigSection, "Description", "");
    for (size_t i = 0;; ++i) {
        auto entry = snapshot.Find(kConfigSection, EnvironmentKey(i));
        if (!entry) break;
        read.environment.push_back(std::move(*entry));
    }
    if (config != nullptr) *config = std::move(read);
    return true;
}

struct StatusRecord {
    ServiceStatus status;
    uint64_t startTime = 0;  // with the pid, names the one process the record belongs to
};

bool WriteStatus(const std::string& path, const StatusRecord& record) {
    const ServiceStatus& s = record.status;
    return WriteProfileSection(path, kStatusSection,
                               {
                                   {"State", std::to_string(static_cast<uint32_t>(s.state))},
                                   {"ControlsAccepted", std::to_string(s.controlsAccepted)},
                                   {"ExitCode", std::to_string(s.exitCode)},
                                   {"Checkpoint", std::to_string(s.checkpoint)},
                                   {"WaitHint", std::to_string(s.waitHintMs)},
                                   {"Pid", std::to_string(s.pid)},
                                   {"StartTime", std::to_string(record.startTime)},
                               });
}

// The status as the manager reports it: a record whose process has gone (or whose pid now names
// another process) reads as stopped, keeping the exit code the service last reported.
StatusRecord ReadStatus(const std::string& path) {
    StatusRecord record;
    const ProfileSnapshot snapshot = ProfileSnapshot::Load(path);
    ServiceStatus& s = record.status;
    const uint64_t state = ReadNumber(snapshot, kStatusSection, "State");
    s.state = state >= 1 && state <= 4 ? static_cast<ServiceState>(state) : ServiceState::Stopped;
    s.controlsAccepted =
        static_cast<uint32_t>(ReadNumber(snapshot, kStatusSection, "ControlsAccepted"));
    s.exitCode = static_cast<uint32_t>(ReadNumber(snapshot, kStatusSection, "ExitCode"));
    s.checkpoint = static_cast<uint32_t>(ReadNumber(snapshot, kStatusSection, "Checkpoint"));
    s.waitHintMs = static_cast<uint32_t>(ReadNumber(snapshot, kStatusSection, "WaitHint"));
    s.pid = static_cast<pid_t>(ReadNumber(snapshot, kStatusSection, "Pid"));
    record.startTime = ReadNumber(snapshot, kStatusSection, "StartTime");
    if (s.state != ServiceState::Stopped &&
        (s.pid <= 0 || record.startTime == 0 || ProcessStartTime(s.pid) != record.startTime)) {
        s.state = ServiceState::Stopped;
        s.controlsAccepted = 0;
        s.checkpoint = 0;
        s.waitHintMs = 0;
    }
    return record;
}

// Sends a signal to exactly the recorded process: the pidfd pins the process, and the start time
// read after opening it proves the pid was not reused in between.
bool SignalRecordedProcess(const StatusRecord& record, int signal) {
    const int pidfd = pidfd_open(record.status.pid, 0);
    if (pidfd < 0) return false;
    bool sent = false;
    if (ProcessStartTime(record.status.pid) == record.startTime) {
        sent = pidfd_send_signal(pidfd, signal, nullptr, 0) == 0;
    }
    ::close(pidfd);
    return sent;
}

uint32_t ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
            return 2;  // file not found
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return 3;  // path not found
        case EACCES:
        case EPERM:
            return service_error::kAccessDenied;
        case ENOMEM:
        case EAGAIN:
            return 8;  // not enough memory
        case ENOEXEC:
            return 11;  // bad format
        case E2BIG:
            return service_error::kInvalidParameter;
        default:
            return 31;  // general failure
    }
}

// Replaces or adds one "NAME=value" entry.
void SetVariable(std::vector<std::string>& environment, std::string_view name,
                 std::string_view value) {
    const std::string prefix = std::string(name) + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + std::string(value));
}

}  // namespace

std::string SystemErrorText(uint32_t code) {
    switch (code) {
        case 0:
            return "The operation completed successfully.";
        case 2:
            return "The system cannot find the file specified.";
        case 3:
            return "The system cannot find the path specified.";
        case service_error::kAccessDenied:
            return "Access is denied.";
        case 8:
            return "Not enough memory resources are available to process this command.";
        case 11:
            return "An attempt was made to load a program with an incorrect format.";
        case 31:
            return "A device attached to the system is not functioning.";
        case service_error::kInvalidParameter:
            return "The parameter is incorrect.";
        case service_error::kInvalidName:
            return "The filename, directory name, or volume label syntax is incorrect.";
        case service_error::kRequestTimeout:
            return "The service did not respond to the start or control request in a timely "
                   "fashion.";
        case service_error::kDatabaseLocked:
            return "The service database is locked.";
        case service_error::kAlreadyRunning:
            return "An instance of the service is already running.";
        case service_error::kDisabled:
            return "The service cannot be started, either because it is disabled or because it has "
                   "no "
                   "enabled devices associated with it.";
        case service_error::kDoesNotExist:
            return "The specified service does not exist as an installed service.";
        case service_error::kCannotAcceptControl:
            return "The service cannot accept control messages at this time.";
        case service_error::kNotActive:
            return "The service has not been started.";
        case service_error::kDispatcherConnectFailed:
            return "The service process could not connect to the service controller.";
        case service_error::kExists:
            return "The specified service already exists.";
        default:
            return Format("Unknown error (code %u).", code);
    }
}

ServiceManager::ServiceManager() {
    const char* folder = std::getenv("TESSIL3_SERVICE_DIR");
    // Absolute, because the services it starts run in "/" and are told this folder.
    folder_ =
        std::filesystem::absolute(folder != nullptr && *folder != '\0' ? folder : kDefaultFolder)
            .lexically_normal()
            .string();
    if (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    if (EnsureFolder(folder_) != 0 || ::access(folder_.c_str(), W_OK) != 0) {
        openError_ = service_error::kAccessDenied;
    }
}

ServiceManager::DatabaseLock::DatabaseLock(const ServiceManager& manager) {
    if (manager.OpenError() != 0) {
        error_ = manager.OpenError();
        return;
    }
    bool busy = false;
    fd_ = LockFile(JoinPath(manager.Folder(), ".lock"), kLockTimeoutMs, &busy);
    if (fd_ < 0) error_ = busy ? service_error::kDatabaseLocked : service_error::kAccessDenied;
}

ServiceManager::DatabaseLock::~DatabaseLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string RecordPath(const std::string& folder, const std::string& name, const char* suffix) {
    return JoinPath(folder, ToUpper(name) + suffix);
}

}  // namespace

uint32_t ServiceManager::Install(const ServiceConfig& config) {
    if (openError_ != 0) return openError_;
    if (!ValidName(config.name)) return service_error::kInvalidName;
    if (!ValidText(config.displayName) || !ValidText(config.commandLine) ||
        !ValidText(config.description) || !ValidStartType(config.startType)) {
        return service_error::kInvalidParameter;
    }
    for (const auto& entry : config.environment) {
        if (!ValidEnvironmentEntry(entry)) return service_error::kInvalidParameter;
    }
    const std::string path = RecordPath(folder_, config.name, ".service");
    if (FileExists(path)) return service_error::kExists;

    // The record is written aside and linked into place: link fails when the name was taken in
    // the meantime, so two installations can never both succeed or mix their records.
    static std::atomic<unsigned> counter{0};
    const std::string temporary = JoinPath(
        folder_, Format(".install.%d.%u", static_cast<int>(::getpid()), counter.fetch_add(1)));
    ::unlink(temporary.c_str());
    if (!WriteConfig(temporary, config)) {
        ::unlink(temporary.c_str());
        return service_error::kAccessDenied;
    }
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (linked != 0)
        return linkError == EEXIST ? service_error::kExists : service_error::kAccessDenied;

    StatusLock lock(folder_);
    WriteStatus(RecordPath(folder_, config.name, ".status"), StatusRecord{});
    return 0;
}

uint32_t ServiceManager::Remove(const std::string& name) {
    if (openError_ != 0) return openError_;
    if (!ValidName(name)) return service_error::kInvalidName;
    StatusLock lock(folder_);
    if (::unlink(RecordPath(folder_, name, ".service").c_str()) != 0) {
        return errno == ENOENT ? service_error::kDoesNotExist : service_error::kAccessDenied;
    }
    ::unlink(RecordPath(folder_, name, ".status").c_str());
    return 0;
}

uint32_t ServiceManager::Start(const std::string& name) {
    if (openError_ != 0) return openError_;
    if (!ValidName(name)) return service_error::kInvalidName;
    ServiceConfig config;
    if (!ReadConfig(RecordPath(folder_, name, ".service"), &config))
        return service_error::kDoesNotExist;
    if (config.startType == ServiceStartType::Disabled) return service_error::kDisabled;

    StatusLock lock(folder_);
    if (!lock.Held()) return service_error::kDatabaseLocked;
    const std::string statusPath = RecordPath(folder_, name, ".status");
    if (ReadStatus(statusPath).status.state != ServiceState::Stopped)
        return service_error::kAlreadyRunning;

    const std::vector<std::string> argv = SplitCommandLine(config.commandLine);
    if (argv.empty()) return 2;
    std::vector<std::string> environment = config.environment;
    const bool hasPath =
        std::any_of(environment.begin(), environment.end(),
                    [](const std::string& entry) { return entry.starts_with("PATH="); });
    if (!hasPath) environment.emplace_back(kServicePath);
    // The service must report into this very folder under the recorded name, whatever the
    // environment captured at installation said.
    SetVariable(environment, "TESSIL3_SERVICE_DIR", folder_);
    SetVariable(environment, "TESSIL3_SERVICE_NAME", config.name.empty() ? name : config.name);

    pid_t pid = 0;
    if (const int error = SpawnDetached(argv, environment, &pid); error != 0)
        return ErrorFromErrno(error);

    StatusRecord record;
    record.status.state = ServiceState::StartPending;
    record.status.waitHintMs = kStartWaitHintMs;
    record.status.pid = pid;
    record.startTime = ProcessStartTime(pid);
    if (!WriteStatus(statusPath, record)) {
        // A service nobody can see or stop must not keep running.
        if (record.startTime != 0) SignalRecordedProcess(record, SIGKILL);
        return service_error::kAccessDenied;
    }
    return 0;
}

uint32_t ServiceManager::Control(const std::string& name, ServiceControl control,
                                 ServiceStatus* status) {
    if (openError_ != 0) return openError_;
    if (!ValidName(name)) return service_error::kInvalidName;
    if (!FileExists(RecordPath(folder_, name, ".service"))) return service_error::kDoesNotExist;
    uint32_t accepted = 0;
    switch (control) {
        case ServiceControl::Stop:
            accepted = kControlsAcceptStop;
            break;
        case ServiceControl::Shutdown:
            accepted = kControlsAcceptShutdown;
            break;
        case ServiceControl::Interrogate:
            break;
        default:
            return service_error::kInvalidParameter;
    }
    const StatusRecord record = ReadStatus(RecordPath(folder_, name, ".status"));
    if (status != nullptr) *status = record.status;
    if (record.status.state == ServiceState::Stopped) return service_error::kNotActive;
    if (control == ServiceControl::Interrogate) return 0;
    if ((record.status.controlsAccepted & accepted) == 0)
        return service_error::kCannotAcceptControl;
    if (!SignalRecordedProcess(record, SIGTERM)) {
        // It ended between the read and the signal.
        if (status != nullptr) *status = ReadStatus(RecordPath(folder_, name, ".status")).status;
        return service_error::kNotActive;
    }
    return 0;
}

uint32_t ServiceManager::QueryStatus(const std::string& name, ServiceStatus* status) const {
    if (openError_ != 0) return openError_;
    if (!ValidName(name)) return service_error::kInvalidName;
    if (!FileExists(RecordPath(folder_, name, ".service"))) return service_error::kDoesNotExist;
    const StatusRecord record = ReadStatus(RecordPath(folder_, name, ".status"));
    if (status != nullptr) *status = record.status;
    return 0;
}

uint32_t ServiceManager::QueryConfig(const std::string& name, ServiceConfig* config) const {
    if (openError_ != 0) return openError_;
    if (!ValidName(name)) return service_error::kInvalidName;
    return ReadConfig(RecordPath(folder_, name, ".service"), config) ? 0
                                                                     : service_error::kDoesNotExist;
}

uint32_t ServiceManager::ChangeStartType(const std::string& name, ServiceStartType startType) {
    if (openError_ != 0) return openError_;
    if (!ValidName(name)) return service_error::kInvalidName;
    if (!ValidStartType(startType)) return service_error::kInvalidParameter;
    const std::string path = RecordPath(folder_, name, ".service");
    ServiceConfig config;
    if (!ReadConfig(path, &config)) return service_error::kDoesNotExist;
    config.startType = startType;
    return WriteConfig(path, config) ? 0 : service_error::kAccessDenied;
}

uint32_t ServiceStatusReporter::Connect(const std::string& name) {
    // Read once and removed, so that programs this service starts do not pass for it.
    const char* given = std::getenv("TESSIL3_SERVICE_NAME");
    const std::string startedAs = given != nullptr ? given : "";
    ::unsetenv("TESSIL3_SERVICE_NAME");
    if (manager_.OpenError() != 0 || !ValidName(name) || !EqualsNoCase(startedAs, name) ||
        manager_.QueryConfig(name, nullptr) != 0) {
        return service_error::kDispatcherConnectFailed;
    }
    name_ = name;
    return 0;
}

bool ServiceStatusReporter::Report(const ServiceStatus& status) {
    if (name_.empty()) return false;
    StatusLock lock(manager_.Folder());
    if (!lock.Held()) return false;
    // A removed service leaves no record behind, not even through its last report.
    if (manager_.QueryConfig(name_, nullptr) != 0) return false;
    StatusRecord record;
    record.status = status;
    // The pid and start time stay also with STOPPED: the record then still names this process,
    // and the exit code it reported stays readable after it has gone.
    record.status.pid = ::getpid();
    record.startTime = ProcessStartTime(record.status.pid);
    return WriteStatus(RecordPath(manager_.Folder(), name_, ".status"), record);
}

namespace {

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void BlockControlSignals() {
    const sigset_t set = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct ControlListener::Impl {
    std::function<void(ServiceControl)> handler;
    int signalFd = -1;
    int wakeFd = -1;
    std::thread thread;

    void Run() {
        for (;;) {
            pollfd entries[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (entries[1].revents != 0) return;
            if (entries[0].revents == 0) continue;
            signalfd_siginfo info{};
            const ssize_t got = ::read(signalFd, &info, sizeof info);
            if (got != static_cast<ssize_t>(sizeof info)) continue;
            if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT)
                handler(ServiceControl::Stop);
        }
    }
};

ControlListener::ControlListener(std::function<void(ServiceControl)> handler) : impl_(new Impl) {
    impl_->handler = std::move(handler);
    const sigset_t set = ControlSignals();
    impl_->signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (impl_->signalFd < 0 || impl_->wakeFd < 0) return;
    // The thread starts with the signals blocked, so that none reaches it before it listens;
    // the caller's own mask is left as it was.
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    impl_->thread = std::thread([impl = impl_] { impl->Run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ControlListener::~ControlListener() {
    if (impl_->thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(impl_->wakeFd, &one, sizeof one);
        impl_->thread.join();
    }
    if (impl_->signalFd >= 0) ::close(impl_->signalFd);
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
    delete impl_;
}

}  // namespace platform
