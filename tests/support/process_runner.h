// Runs a program of ours as a real process for a test: its own environment additions, standard
// output captured to a file, a bounded wait for its end, and signals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class ProcessRunner {
public:
    // inputFile, when given, becomes the process's standard input.
    ProcessRunner(std::vector<std::string> argv, std::map<std::string, std::string> environment,
                  std::string outputFile, const std::string& inputFile = "");
    ~ProcessRunner();  // kills the process if it still runs
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    void Signal(int signal) const;
    pid_t Pid() const { return pid_; }
    // The exit status (0..255) when the process ended within the time-out, -1 otherwise.
    int WaitForExit(int timeoutMs);
    std::string Output() const;

private:
    pid_t pid_ = -1;
    std::string outputFile_;
};

// Runs a program to its end (at most timeoutMs) and returns its exit status, -1 on time-out.
int RunToEnd(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& environment, int timeoutMs = 60000,
             const std::string& inputFile = "");

std::string ReadFile(const std::string& path);

// A field of /proc/<pid>/status as a number (KiB for the memory fields such as VmRSS and VmHWM);
// 0 when the process or the field is gone.
uint64_t ProcessStatusField(pid_t pid, const std::string& field);

// A loopback address of this test process's own, derived from its pid, so that servers and
// simulators of tests running in parallel never share a fixed port.
std::string PrivateLoopbackAddress();

// Polls a condition every 20 ms until it holds or the time-out passes.
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition()) return true;
        struct timespec pause {
            0, 20 * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
    }
    return condition();
}

}  // namespace testing_support
