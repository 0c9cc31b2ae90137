#include "platform/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/clock.h"
#include "platform/fixed_text.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr char kRotationLockSuffix[] = ".lock";
// A writer rotating the log holds its lock for a few renames; one that holds it much longer (a
// stopped process) must not stop the log, whose record then goes into the full file.
constexpr uint32_t kRotationLockWaitMs = 2000;
constexpr int kSignalWriterWaitMs = 1000;

// A record is one line with tab-separated fields, whatever the texts hold: the escape of a
// character that would break the line, or null for one written as it is.
const char* EscapeOf(char c) {
    switch (c) {
        case '\\':
            return "\\\\";
        case '\t':
            return "\\t";
        case '\r':
            return "\\r";
        case '\n':
            return "\\n";
        default:
            return nullptr;
    }
}

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (const char* escape = EscapeOf(c)) {
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// Appends the text escaped, keeping `reserve` bytes free; a text that does not fit is cut at a
// whole character of the escaped form.
void AddEscaped(FixedText& out, std::string_view text, size_t reserve) {
    for (const char c : text) {
        const char* escape = EscapeOf(c);
        const size_t length = escape != nullptr ? 2 : 1;
        if (out.Room() < length + reserve) return;
        if (escape != nullptr) {
            out.Add(escape, 2);
        } else {
            out.Add(&c, 1);
        }
    }
}

// The whole line of one record, its line feed always included.
void AddRecordLine(FixedText& out, std::string_view time, int level, uint32_t messageId,
                   std::string_view account, std::string_view text) {
    out.Add(time.data(), time.size()).Add("\t").Signed(level).Add("\t").Dec(messageId).Add("\t");
    AddEscaped(out, account, 1);
    out.Add("\t");
    AddEscaped(out, text, 1);
    out.Add("\n");
}

// The one-line room a record of these texts needs at most.
size_t RecordCapacity(std::string_view time, std::string_view account, std::string_view text) {
    return time.size() + 2 * (account.size() + text.size()) + 64;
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

// The bound of one file; tests make it small.
uint64_t FileLimit() {
    const char* bytes = std::getenv("TESSIL3_TEST_EVENTLOG_BYTES");
    uint64_t limit = 0;
    if (bytes != nullptr && ParseNumber(std::string_view(bytes), &limit) && limit > 0) return limit;
    return kEventLogFileBytes;
}

std::string RotatedPath(const std::string& path, int generation) {
    return path + "." + std::to_string(generation);
}

void PauseMs(long milliseconds) {
    timespec pause{0, milliseconds * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

// Opens the log for appending and returns its size too; only a regular file is written (a FIFO
// planted at the name would block the writer). Async-signal-safe.
int OpenForAppend(const char* path, const FileAccess& access, uint64_t* size) {
    const int fd = OpenPrivateFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, access);
    if (fd < 0) return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    *size = static_cast<uint64_t>(status.st_size);
    return fd;
}

// Moves the full file to .1 and the older ones on by one, the oldest dropped. Writers of several
// processes may find the file full at once: the rotation lock lets one of them rotate, and the
// others then find a fresh file and leave it. A writer that opened the file just before it moved
// still appends its record to it, as .1: nothing is lost, and each record stays one line.
void Rotate(const std::string& path, const FileAccess& access, uint64_t limit) {
    bool busy = false;
    const int lock = TakeFileLock(path + kRotationLockSuffix, access, kRotationLockWaitMs, &busy);
    if (lock < 0) return;
    struct stat status {};
    // The writer that held the lock before may have rotated already.
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) >= limit) {
        for (int generation = kEventLogRotatedFiles; generation > 1; --generation)
            ::rename(RotatedPath(path, generation - 1).c_str(),
                     RotatedPath(path, generation).c_str());
        ::rename(path.c_str(), RotatedPath(path, 1).c_str());
    }
    ::close(lock);
}

// Looked up once: the group database may take dozens of file opens per lookup, and a record
// should cost a few system calls. A group created later counts from the next start.
const FileAccess& LogAccess() {
    static const FileAccess access = FileAccess::For(Readers::kAdministrators);
    return access;
}

int OpenCreatingFolder(const std::string& path, uint64_t* size) {
    const int fd = OpenForAppend(path.c_str(), LogAccess(), size);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (EnsurePrivateFolder(path.substr(0, path.rfind('/')), LogAccess()) != 0) return -1;
    return OpenForAppend(path.c_str(), LogAccess(), size);
}

void AppendRecord(const std::string& path, std::string_view line) {
    const uint64_t limit = FileLimit();
    uint64_t size = 0;
    int fd = OpenCreatingFolder(path, &size);
    if (fd >= 0 && size >= limit) {
        ::close(fd);
        Rotate(path, LogAccess(), limit);
        fd = OpenCreatingFolder(path, &size);
    }
    if (fd < 0) return;
    // One write per record: appends from several threads and processes never interleave.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void ReadRecordsOf(const std::string& path, std::vector<EventRecord>& records) {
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
    const std::string time = FormatLocalTime("%Y-%m-%d %H:%M:%S");
    std::string line(RecordCapacity(time, account, text), '\0');
    FixedText record(line.data(), line.size());
    AddRecordLine(record, time, level, messageId, account, text);
    line.resize(record.Size());
    AppendRecord(EventLogPath(source), line);
    SendToSyslog(source, level, messageId, Escape(text));
}

std::vector<EventRecord> ReadEventLog(const std::string& path) {
    std::vector<EventRecord> records;
    for (int generation = kEventLogRotatedFiles; generation >= 1; --generation)
        ReadRecordsOf(RotatedPath(path, generation), records);
    ReadRecordsOf(path, records);
    return records;
}

void TightenEventLog(std::string_view source) {
    const FileAccess& access = LogAccess();
    const std::string path = EventLogPath(source);
    TightenPrivate(path.substr(0, path.rfind('/')), access);
    TightenPrivate(path, access);
    TightenPrivate(path + kRotationLockSuffix, access);
    for (int generation = 1; generation <= kEventLogRotatedFiles; ++generation)
        TightenPrivate(RotatedPath(path, generation), access);
}

SignalSafeEventLog::~SignalSafeEventLog() {
    if (spareFd_ >= 0) ::close(spareFd_);
}

// Whatever allocates or opens is done before the writer is held, so a crash meanwhile waits for
// copies only.
void SignalSafeEventLog::Prepare(std::string_view source, std::string_view account) {
    const std::string path = source.empty() ? std::string() : EventLogPath(source);
    const bool usable = !path.empty() && path.size() < sizeof path_;
    if (usable && !record_) record_ = std::make_unique_for_overwrite<char[]>(kRecordCapacity);
    if (usable && spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const FileAccess& access = LogAccess();
    while (busy_.test_and_set(std::memory_order_acquire))
        PauseMs(1);
    ready_ = usable;
    access_ = access;
    FixedText(path_, sizeof path_).Add(path.data(), path.size());
    FixedText(account_, sizeof account_).Add(account.data(), account.size());
    busy_.clear(std::memory_order_release);
}

bool SignalSafeEventLog::Acquire() {
    for (int waited = 0; busy_.test_and_set(std::memory_order_acquire); ++waited) {
        if (waited >= kSignalWriterWaitMs) return false;
        PauseMs(1);
    }
    return true;
}

// A process that crashed for want of descriptors still has the spare one to give up, and one
// that crashed before its first record creates the folder.
int SignalSafeEventLog::OpenFile() {
    uint64_t size = 0;
    int fd = OpenForAppend(path_, access_, &size);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
        ::close(spareFd_);
        spareFd_ = -1;
        fd = OpenForAppend(path_, access_, &size);
    }
    if (fd < 0 && errno == ENOENT && CreateFolder()) fd = OpenForAppend(path_, access_, &size);
    return fd;
}

bool SignalSafeEventLog::CreateFolder() {
    char* slash = std::strrchr(path_, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    bool created = ::mkdir(path_, 0700) == 0;
    if (created) {
        const int fd = ::open(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        created = fd >= 0 && TightenOpenFile(fd, access_, true) == 0;
        if (fd >= 0) ::close(fd);
    }
    *slash = '/';
    return created;
}

bool SignalSafeEventLog::Write(int level, uint32_t messageId, std::string_view text) {
    if (!Acquire()) return false;
    bool written = false;
    if (ready_) {
        const CivilTime now = SignalSafeLocalNow();
        char timeText[32];
        FixedText time(timeText, sizeof timeText);
        time.Signed(now.year).Add("-").Dec(static_cast<uint64_t>(now.month), 2).Add("-");
        time.Dec(static_cast<uint64_t>(now.day), 2).Add(" ");
        time.Dec(static_cast<uint64_t>(now.hour), 2).Add(":");
        time.Dec(static_cast<uint64_t>(now.minute), 2).Add(":");
        time.Dec(static_cast<uint64_t>(now.second), 2);
        FixedText record(record_.get(), kRecordCapacity);
        AddRecordLine(record, std::string_view(time.Data(), time.Size()), level, messageId,
                      account_, text);
        const int fd = OpenFile();
        if (fd >= 0) {
            written =
                ::write(fd, record.Data(), record.Size()) == static_cast<ssize_t>(record.Size());
            ::close(fd);
        }
    }
    busy_.clear(std::memory_order_release);
    return written;
}

}  // namespace platform
