/*
 * Implements the offline "-primary" command. It checks the arguments and refuses to go on while
 * the server's instance mutex exists. It then loads the configuration store through its own
 * Startup. Without an address it prints the current primary address and whether a password is set.
 * With an address it stores the address, plus the digest of a password read from input when
 * "-password" is given, and prints the result. Only the password's digest, never its text, is
 * passed to the store.
 */
#include "server/app/primary_verb.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include "comm/password_digest.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"
#include "server/app/service_identity.h"
#include "server/store/config_data.h"

namespace {

constexpr size_t kMaxAddressLength = 255;

const char* const kUsage = "usage: RivaltServer3 -primary [ADDRESS [-password]]";

// A host name or dotted IPv4 address: the link resolves only ASCII names without blanks.
bool IsAddressText(const std::string& address) {
    return !address.empty() && address.size() <= kMaxAddressLength &&
           std::all_of(address.begin(), address.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Turns terminal echo off for its lifetime, when the input is a terminal.
class EchoOff {
public:
    // Echo is changed only when stdin is a terminal whose settings could be read; with piped input
    // active_ stays false and nothing is restored later. saved_ is declared before active_, so it
    // is already value-initialized when tcgetattr fills it here.
    EchoOff() : active_(isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved_) == 0) {
        if (!active_) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH discards input typed before the change, so earlier keystrokes are not taken as
        // the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    bool Active() const { return active_; }

private:
    termios saved_{};
    bool active_;
};

std::optional<std::string> ReadPassword(std::istream& input, std::ostream& errors) {
    // The guard lives for the whole read, so echo comes back on every return path, including end
    // of input.
    EchoOff echoOff;
    if (echoOff.Active()) errors << "Connection password: " << std::flush;
    std::string line;
    const bool read = static_cast<bool>(std::getline(input, line));
    // With echo off the user's Enter is not shown; this newline keeps later messages off the
    // prompt line.
    if (echoOff.Active()) errors << '\n';
    if (!read) return std::nullopt;
    // A trailing carriage return from CRLF input is dropped, so "secret\r\n" yields "secret".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void Show(const ConnectionSettings& settings, std::ostream& output) {
    const std::string address = platform::Utf16ToUtf8(settings.serverAddress);
    output << "primary server: " << (address.empty() ? "(not set)" : address) << '\n'
           << "connection password: "
           << (settings.connectionPassword == Digest16{} ? "not set" : "set") << '\n';
}

}  // namespace

bool IsPrimaryVerb(const std::string& argument) {
    return platform::ToUpper(platform::Trim(argument)) == "-PRIMARY";
}

int RunPrimaryVerb(const std::vector<std::string>& arguments, std::istream& input,
                   std::ostream& output, std::ostream& errors) {
    // One argument shows the settings, two set the address, and three also set the password, but
    // only when the third is exactly "-password": unlike the verb, this match is case-sensitive,
    // so {"-primary", "host", "-PASSWORD"} gets the usage line.
    const bool setAddress = arguments.size() >= 2;
    const bool setPassword = arguments.size() == 3 && arguments[2] == "-password";
    if (arguments.size() > 3 || (arguments.size() == 3 && !setPassword)) {
        errors << kUsage << '\n';
        return 1;
    }
    if (setAddress && !IsAddressText(arguments[1])) {
        errors << "the address must be a host name or dotted IPv4 address of 1 to "
               << kMaxAddressLength << " characters without blanks\n";
        return 1;
    }
    // A running server keeps the settings in memory and would write its own over ours; holding
    // its instance mutex also keeps it from starting while the file is changed.
    bool running = false;
    // The handle is kept in a named local so that the mutex stays held until the function returns.
    const auto instance = platform::NamedMutex::Create(kInstanceMutexName, &running);
    if (running) {
        errors << "RivaltServer3 is running: stop it first, or change the settings from the "
                  "console\n";
        return 1;
    }
    CConfigData config;
    // The store is started on its own, without the rest of the server, so that its file can be
    // read and written directly.
    if (!config.Startup()) {
        errors << "the settings in " << config.FilePath()
               << " cannot be loaded (the event log says why)\n";
        return 1;
    }
    if (!setAddress) {
        Show(config.GetConnectionSettings(), output);
        return 0;
    }
    std::optional<Digest16> digest;
    if (setPassword) {
        const std::optional<std::string> password = ReadPassword(input, errors);
        // An empty line is refused just like end of input.
        if (!password || password->empty()) {
            errors << "no connection password given: it must not be empty\n";
            return 1;
        }
        // The password is converted to UTF-16 before it is hashed.
        digest = comm::PasswordDigest(platform::Utf8ToUtf16(*password));
    }
    const bool saved =
        config.SetConnection(platform::Utf8ToUtf16(arguments[1]), digest, std::nullopt);
    // The store is shut down before the result is checked, so it is closed on failure too.
    config.Shutdown();
    if (!saved) {
        errors << "the settings could not be saved to " << config.FilePath()
               << " (the event log says why)\n";
        return 1;
    }
    // Shows the settings as the store now holds them, so the operator sees what was saved.
    Show(config.GetConnectionSettings(), output);
    return 0;
}
