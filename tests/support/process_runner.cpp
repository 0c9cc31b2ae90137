/*
 * Test helpers around real child processes. TempFolder makes a fresh directory from a mkdtemp
 * pattern and removes it, with everything in it, when it goes. ProcessRunner forks in its
 * constructor: the child adds the environment entries, sends standard output to the output file,
 * optionally reads standard input from a file, clears its signal mask and execs the program, while
 * the parent keeps only the pid. WaitForExit polls for the end and forgets the pid once the child
 * is reaped, so the destructor kills and reaps only a process that is still owned.
 */
#include "tests/support/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessil3-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the name of the directory
    // it created.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

ProcessRunner::ProcessRunner(std::vector<std::string> argv,
                             std::map<std::string, std::string> environment, std::string outputFile,
                             const std::string& inputFile)
    : outputFile_(std::move(outputFile)) {
    // execv needs a null-terminated array of char*; these point into the argv strings, which live
    // until the constructor returns, and in the child until exec replaces it.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    // fork returns 0 in the child; in the parent pid_ holds the child's pid, or -1 on failure, and
    // Signal and the destructor act only on a positive pid.
    pid_ = fork();
    if (pid_ == 0) {
        for (const auto& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        const int out = open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If the file cannot be opened, the child keeps the parent's standard output.
        if (out >= 0) dup2(out, STDOUT_FILENO);
        if (!inputFile.empty()) {
            const int in = open(inputFile.c_str(), O_RDONLY);
            if (in >= 0) dup2(in, STDIN_FILENO);
        }
        // The parent test may block these for its own threads; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execv takes args[0] as a path and does not search PATH.
        execv(args[0], args.data());
        // Reached only when exec fails; _exit skips the parent's atexit handlers and stdio
        // flushing, and WaitForExit then reports 127.
        _exit(127);
    }
}

ProcessRunner::~ProcessRunner() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaping after the kill leaves no zombie behind.
        waitpid(pid_, nullptr, 0);
    }
}

void ProcessRunner::Signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
}

int ProcessRunner::WaitForExit(int timeoutMs) {
    int status = 0;
    const bool ended =
        WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) return -1;
    // Once reaped, the pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    // A death by signal reads as 128 plus the signal number, as a shell reports it: SIGKILL (9)
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ProcessRunner::Output() const { return ReadFile(outputFile_); }

int RunToEnd(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& environment, int timeoutMs,
             const std::string& inputFile) {
    ProcessRunner runner(argv, environment, "/dev/null", inputFile);
    return runner.WaitForExit(timeoutMs);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

uint64_t ProcessStatusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches lines that start with the field name and a colon, so VmRSS does not match
        // VmRSSx; stoull skips the spaces and stops at the unit, so "VmRSS:    1234 kB" gives
        // 1234.
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

std::string PrivateLoopbackAddress() {
    // Every pid below 2,457,600 gets an address of its own; none is 127.0.0.1.
    const unsigned pid = static_cast<unsigned>(getpid());
    // For pid 20000: 20000 >> 14 is 1, so the second byte is 101; low is 3616, which gives 56 for
    // the third byte and 2 + 32 = 34 for the fourth, making 127.101.56.34.
    const unsigned low = pid & 0x3FFF;
    return "127." + std::to_string(100 + (pid >> 14) % 150) + "." + std::to_string(low >> 6) + "." +
           std::to_string(2 + (low & 0x3F));
}

}  // namespace testing_support
