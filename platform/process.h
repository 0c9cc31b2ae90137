// Starting other programs: a child we wait for (the watchdog), a detached process in a session of
// its own (a service), and the identity checks that tell whether a recorded process still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A started child process. Destroying the object closes its handle without waiting.
class ChildProcess {
public:
    // Starts argv[0] (a path) with the given arguments and this process's environment.
    // Null when the program cannot be started (missing, not executable).
    static std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // True when the child ended within the time-out; its wait status is then in *status.
    bool WaitForExit(uint32_t timeoutMs, int* status = nullptr);
    // Ends the child at once (SIGKILL) and reaps it.
    void Kill();

private:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    pid_t pid_;
    int pidfd_;
    bool reaped_ = false;
    int status_ = 0;  // wait status, once reaped
};

// Starts a program detached from the caller: new session, standard streams on /dev/null, working
// folder "/", exactly the given environment ("NAME=value" entries), not a child of the caller.
// Returns 0 and the process id, or the errno of the failure.
int SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  pid_t* pid);

// The kernel's start time of a process (clock ticks since boot), 0 when it is gone or a zombie.
// A pid together with its start time names one process even after the pid is reused.
uint64_t ProcessStartTime(pid_t pid);

// Splits a command line with the quoting rules of the Windows command line: blanks separate
// arguments, double quotes group, a backslash escapes a quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Raises this process's soft limit of open files towards wanted (never above the hard limit,
// never lowering it). Returns the soft limit in effect afterwards.
uint64_t RaiseOpenFileLimit(uint64_t wanted);

}  // namespace platform
