// The service manager: a small one of our own that keeps service records under a state folder
// (/var/lib/tessil3/services, or TESSIL3_SERVICE_DIR) and gives the server, the watchdog and the
// console the operations they expect of a service control manager. Results are Windows error
// codes (0 = success), because those are what the programs store, compare and show.
//
// A record holds the name, display name, command line, start type, description and the
// environment captured at installation (the TESSIL3_* variables), with which every start runs.
// The running service reports its state into the record; a record whose process is gone reads
// as stopped. The stop control is delivered as SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
enum class ServiceStartType : uint32_t { Auto = 2, Demand = 3, Disabled = 4 };
enum class ServiceControl : uint32_t { Stop = 1, Interrogate = 4, Shutdown = 5 };

inline constexpr uint32_t kControlsAcceptStop = 0x1;
inline constexpr uint32_t kControlsAcceptShutdown = 0x4;

namespace service_error {
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kInvalidName = 123;      // a service name that cannot name a record
inline constexpr uint32_t kRequestTimeout = 1053;  // did not reach the expected state in time
inline constexpr uint32_t kAlreadyRunning = 1056;
inline constexpr uint32_t kDisabled = 1058;
inline constexpr uint32_t kDoesNotExist = 1060;
inline constexpr uint32_t kCannotAcceptControl = 1061;
inline constexpr uint32_t kNotActive = 1062;
inline constexpr uint32_t kDispatcherConnectFailed = 1063;  // not started by the service manager
inline constexpr uint32_t kDatabaseLocked = 1055;
inline constexpr uint32_t kExists = 1073;
}  // namespace service_error

// English text of an error code, for messages shown to the administrator.
std::string SystemErrorText(uint32_t code);

struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string commandLine;  // program path and arguments, Windows quoting
    ServiceStartType startType = ServiceStartType::Demand;
    std::string description;
    std::vector<std::string> environment;  // "NAME=value"
};

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    uint32_t controlsAccepted = 0;
    uint32_t exitCode = 0;  // the service's own exit code as it reported it
    uint32_t checkpoint = 0;
    uint32_t waitHintMs = 0;
    pid_t pid = 0;
};

class ServiceManager {
public:
    // Opens (and creates when missing) the state folder; OpenError() tells whether that worked.
    ServiceManager();
    uint32_t OpenError() const { return openError_; }
    const std::string& Folder() const { return folder_; }

    // Holds the database lock that installation and removal take; released on destruction.
    class DatabaseLock {
    public:
        explicit DatabaseLock(const ServiceManager& manager);
        ~DatabaseLock();
        DatabaseLock(const DatabaseLock&) = delete;
        DatabaseLock& operator=(const DatabaseLock&) = delete;
        uint32_t Error() const { return error_; }

    private:
        int fd_ = -1;
        uint32_t error_ = 0;
    };

    uint32_t Install(const ServiceConfig& config);
    uint32_t Remove(const std::string& name);
    // Starts the recorded command line detached, with the recorded environment plus
    // TESSIL3_SERVICE_NAME=<name>, and records START_PENDING with its pid.
    uint32_t Start(const std::string& name);
    uint32_t Control(const std::string& name, ServiceControl control,
                     ServiceStatus* status = nullptr);
    uint32_t QueryStatus(const std::string& name, ServiceStatus* status) const;
    uint32_t QueryConfig(const std::string& name, ServiceConfig* config) const;
    uint32_t ChangeStartType(const std::string& name, ServiceStartType startType);

private:
    std::string folder_;
    uint32_t openError_ = 0;
};

// Inside a service process. Connect checks that this process was started by the manager for that
// service (kDispatcherConnectFailed otherwise); Report writes the process's state into its record.
class ServiceStatusReporter {
public:
    uint32_t Connect(const std::string& name);
    bool Report(const ServiceStatus& status);

private:
    std::string name_;
    ServiceManager manager_;
};

// Delivers the stop control (SIGTERM) and Ctrl-C (SIGINT) to a handler on a thread of its own.
// BlockControlSignals must run in main before any thread is created, so that no other thread
// takes these signals.
void BlockControlSignals();
class ControlListener {
public:
    explicit ControlListener(std::function<void(ServiceControl)> handler);
    ~ControlListener();
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace platform
