#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares the pidfd functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock.h"

extern char** environ;

namespace platform {

namespace {

// Null-terminated pointer arrays over strings that outlive them, built before any fork because
// the child may only call async-signal-safe functions.
std::vector<char*> PointerArray(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// A program started from a service or a console thread must not inherit the caller's blocked
// stop signals or its handlers: the watchdog and the service have to stay stoppable by SIGTERM.
void ResetSignalsInChild() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        // Fails harmlessly for the numbers the C library reserves.
        ::sigaction(signal, &byDefault, nullptr);
    }
}

// Writes a whole small message; writes up to PIPE_BUF bytes to a pipe are atomic.
void WriteAll(int fd, const void* data, size_t size) {
    while (::write(fd, data, size) < 0 && errno == EINTR) {
    }
}

// Message from the helper processes of SpawnDetached to the caller.
struct SpawnMessage {
    char kind;  // 'P': the service's pid; 'E': errno of a failed step before or at exec
    int value;
};

[[noreturn]] void ReportFailureAndExit(int fd) {
    const SpawnMessage message{'E', errno};
    WriteAll(fd, &message, sizeof message);
    _exit(127);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) {
        errno = ENOENT;
        return nullptr;
    }
    std::vector<char*> args = PointerArray(argv);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // No handle inheritance: only the three standard streams reach the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    // Unreaped, the child cannot be replaced by another process with its pid, so this is exact.
    const int pidfd = pidfd_open(pid, 0);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd));
}

ChildProcess::~ChildProcess() {
    // Collects a child that has already ended so it does not linger as a zombie; never waits.
    if (!reaped_) ::waitpid(pid_, nullptr, WNOHANG);
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChildProcess::WaitForExit(uint32_t timeoutMs, int* status) {
    if (!reaped_) {
        const uint64_t start = MonotonicMs();
        for (;;) {
            int raw = 0;
            const pid_t result = ::waitpid(pid_, &raw, WNOHANG);
            if (result == pid_) {
                reaped_ = true;
                status_ = raw;
                break;
            }
            if (result < 0 && errno != EINTR) {
                // Somebody else reaped it (or it was never ours): it has ended all the same.
                reaped_ = true;
                status_ = 0;
                break;
            }
            const uint64_t elapsed = MonotonicMs() - start;
            if (timeoutMs != UINT32_MAX && elapsed >= timeoutMs) return false;
            const uint64_t left = timeoutMs == UINT32_MAX ? 1000 : timeoutMs - elapsed;
            if (pidfd_ >= 0) {
                pollfd entry{pidfd_, POLLIN, 0};
                ::poll(&entry, 1, static_cast<int>(left < 1000 ? left : 1000));
            } else {
                SleepMs(static_cast<uint32_t>(left < 10 ? left : 10));
            }
        }
    }
    if (status != nullptr) *status = status_;
    return true;
}

void ChildProcess::Kill() {
    if (reaped_) return;
    if (pidfd_ >= 0) {
        pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
    } else {
        ::kill(pid_, SIGKILL);
    }
    WaitForExit(UINT32_MAX);
}

int SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  pid_t* pid) {
    if (pid != nullptr) *pid = 0;
    if (argv.empty() || argv.front().empty()) return ENOENT;
    std::vector<char*> args = PointerArray(argv);
    std::vector<char*> env = PointerArray(environment);

    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return errno;

    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return error;
    }
    if (middle == 0) {
        // The middle process gives the service a session of its own and then leaves at once, so
        // the service is re-parented to init and never becomes the caller's child or zombie.
        ::close(channel[0]);
        if (::setsid() < 0) ReportFailureAndExit(channel[1]);
        const pid_t service = ::fork();
        if (service < 0) ReportFailureAndExit(channel[1]);
        if (service > 0) {
            const SpawnMessage message{'P', service};
            WriteAll(channel[1], &message, sizeof message);
            _exit(0);
        }
        ResetSignalsInChild();
        if (::chdir("/") != 0) ReportFailureAndExit(channel[1]);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ReportFailureAndExit(channel[1]);
        for (int fd = 0; fd <= 2; ++fd) {
            if (::dup2(null, fd) < 0) ReportFailureAndExit(channel[1]);
        }
        if (null > 2) ::close(null);
        // Nothing of the caller's descriptors survives the exec except the standard streams; the
        // channel is close-on-exec already, so a successful exec closes it and tells the caller.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(args[0], args.data(), env.data());
        ReportFailureAndExit(channel[1]);
    }

    ::close(channel[1]);
    pid_t service = 0;
    int error = 0;
    // The channel reaches end of file once the middle process has gone and the service has
    // either executed its program or failed; both write at most one message each.
    for (int messages = 0; messages < 2;) {
        SpawnMessage message{};
        const ssize_t got = ::read(channel[0], &message, sizeof message);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof message)) break;
        ++messages;
        if (message.kind == 'P') service = message.value;
        if (message.kind == 'E' && error == 0) error = message.value != 0 ? message.value : EIO;
    }
    ::close(channel[0]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (error == 0 && service <= 0) error = ECHILD;
    if (error != 0) return error;
    if (pid != nullptr) *pid = service;
    return 0;
}

uint64_t ProcessStartTime(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return 0;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may itself hold blanks and parentheses; it ends at the last ')'.
    const size_t close = content.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(content.substr(close + 1));
    std::string state;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X" || state == "x") return 0;
    // Fields 4 to 21 lie between the state and the start time (field 22).
    std::string skipped;
    for (int field = 4; field <= 21; ++field)
        fields >> skipped;
    uint64_t startTime = 0;
    if (!(fields >> startTime)) return 0;
    return startTime;
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;  // distinguishes an empty quoted argument from no argument
    bool quoted = false;
    size_t i = 0;
    while (i < commandLine.size()) {
        const char c = commandLine[i];
        if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
            ++i;
            continue;
        }
        inArgument = true;
        if (c == '\\') {
            size_t count = 0;
            while (i < commandLine.size() && commandLine[i] == '\\') {
                ++count;
                ++i;
            }
            if (i < commandLine.size() && commandLine[i] == '"') {
                current.append(count / 2, '\\');
                if (count % 2 == 1) {
                    current += '"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                current.append(count, '\\');
            }
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
        } else {
            current += c;
        }
        ++i;
    }
    if (inArgument) arguments.push_back(std::move(current));
    return arguments;
}

uint64_t RaiseOpenFileLimit(uint64_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t target = std::min<rlim_t>(wanted, limit.rlim_max);
    if (limit.rlim_cur < target) {
        limit.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

}  // namespace platform
