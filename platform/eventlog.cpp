#include "platform/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform {

namespace {

// A record is one line with tab-separated fields, whatever the texts hold.
std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The inverse of Escape; an unknown escape keeps its backslash, as a lenient reader should.
std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[i + 1]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            default:
                out += text[i];
                continue;
        }
        ++i;
    }
    return out;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number* value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

int SyslogPriority(int level) {
    switch (level) {
        case 1:
            return LOG_ERR;
        case 2:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

// openlog keeps the ident pointer and is process-wide: one record at a time, each under its own
// source name.
std::mutex syslogMutex;

void SendToSyslog(std::string_view source, int level, uint32_t messageId, const std::string& text) {
    const std::string ident(source);
    std::lock_guard<std::mutex> lock(syslogMutex);
    ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(SyslogPriority(level), "[%u] %s", messageId, text.c_str());
    ::closelog();
}

}  // namespace

std::string EventLogPath(std::string_view source) {
    // A source is a name, never a path.
    std::string file(source);
    for (char& c : file) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (file.empty() || file == "." || file == "..") file = "_" + file;
    return JoinPath(JoinPath(HomeFolder(), "EventLog"), file + ".log");
}

void WriteEventRecord(std::string_view source, int level, uint32_t messageId,
                      std::string_view account, std::string_view text) {
    const std::string escapedText = Escape(text);
    const std::string line = FormatLocalTime("%Y-%m-%d %H:%M:%S") + "\t" + std::to_string(level) +
                             "\t" + std::to_string(messageId) + "\t" + Escape(account) + "\t" +
                             escapedText + "\n";
    const std::string path = EventLogPath(source);
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && EnsureFolder(path.substr(0, slash)) == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // One write per record: appends from several threads and processes never interleave.
            [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    SendToSyslog(source, level, messageId, escapedText);
}

std::vector<EventRecord> ReadEventLog(const std::string& path) {
    std::vector<EventRecord> records;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A last line without its line feed is a record still being written, or a torn one.
        if (in.eof()) break;
        std::vector<std::string_view> fields;
        const std::string_view view = line;
        for (size_t begin = 0;;) {
            const size_t tab = view.find('\t', begin);
            fields.push_back(view.substr(begin, tab == std::string_view::npos ? tab : tab - begin));
            if (tab == std::string_view::npos) break;
            begin = tab + 1;
        }
        if (fields.size() != 5 || fields[0].empty()) continue;
        EventRecord record;
        if (!ParseNumber(fields[1], &record.level) || !ParseNumber(fields[2], &record.messageId))
            continue;
        record.time = std::string(fields[0]);
        record.account = Unescape(fields[3]);
        record.text = Unescape(fields[4]);
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace platform
