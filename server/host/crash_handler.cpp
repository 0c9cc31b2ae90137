/*
 * Turns a fatal signal into dump files and a text report, then lets the process die by the same
 * signal. Prepare fills the static state with paths, program name, executable size and CRC, loads
 * the unwinder and gives the thread an alternate stack. Install then registers OnFatalSignal and
 * prunes old dumps, which decides whether each kind may still be written. Crashing threads take
 * turns through a spin lock; only the first crash may write a mini and a full dump, and every
 * crash hands a report to the crash reporter. A SIGALRM watchdog renewed by Progress ends the
 * process when a step stalls.
 */
#include "server/host/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/clock.h"
#include "platform/fixed_text.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/profile.h"
#include "platform/version.h"
#include "server/host/event_log.h"

namespace crash_handler {

namespace {

using platform::CivilTime;
using platform::FixedText;

// Read from the home folder by ReadSettings when it is given no path, and by
// TryToCrashOnceIfAsked, always in the CONFIG section.
constexpr char kIniName[] = "RivaltServer3.ini";
constexpr char kSection[] = "CONFIG";
// The one list used to install, mask and restore handlers, so these three always cover the same
// signals.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

// Capacity of each path buffer in the state; longer paths are cut by CopyInto.
constexpr size_t kPathCapacity = 4096;
constexpr int kMaxFrames = 64;
// Usable alternate stack per thread; one more page is mapped below it as a guard.
constexpr size_t kAltStackBytes = 256 * 1024;
// The handler must never keep a crashed process alive: when a step makes no progress for this
// long (a lock held by the crashed code, a reporter that blocks), the process ends with its signal.
constexpr unsigned kStepTimeoutSeconds = 10;
// How long the first crashing thread waits for others already in the handler to report.
constexpr int kOthersWaitMs = 2000;
// At most this much of the crashed thread's stack goes into a full dump; it fits in ioBuffer.
constexpr size_t kStackDumpBytes = 32 * 1024;
// Unit of memory copying and the size of ioBuffer; at 4096-byte pages it spans 16 page-map
// entries.
constexpr size_t kMemoryPiece = 64 * 1024;
// Reservations larger than this (sanitizer shadows, huge arenas) are not copied into full dumps.
constexpr uint64_t kLargestCopiedMapping = uint64_t{1} << 30;
// A mapping that would push the copied total past 4 GiB is skipped like an oversized one, with an
// @skipped line.
constexpr uint64_t kMemoryTotalLimit = uint64_t{4} << 30;
// Full and mini dumps kept after pruning; if more than kMostDumps of a kind still remain, that
// kind is no longer written.
constexpr size_t kKeepFull = 10;
constexpr size_t kKeepMini = 100;
constexpr size_t kMostDumps = 100;

// Everything the handler reads is prepared by Install; the handler itself allocates nothing.
struct State {
    // Set at the end of Prepare; Reinstall does nothing until then.
    std::atomic<bool> prepared{false};
    std::atomic<bool> installed{false};
    // 1 means no handlers at all, and Install restores the defaults.
    std::atomic<int> unCatchCrash{0};
    // 1 adds all writable memory to the full dump and makes the report say "full memory".
    std::atomic<int> miniDumpType{0};
    std::atomic<Reporter> reporter{nullptr};
    std::atomic<CrashReporter> crashReporter{nullptr};
    // Set by pruning; false stops that kind of dump from being written.
    std::atomic<bool> fullAllowed{true};
    std::atomic<bool> miniAllowed{true};
    // Crashes seen per kind; only the crash that moves a counter from 0 writes that kind's dump.
    std::atomic<int> fullSeen{0};
    std::atomic<int> miniSeen{0};
    // Threads currently inside the handler, counted before the lock, so the lock holder can wait
    // for the others.
    std::atomic<int> inside{0};
    // The first crash's signal, kept by compare-exchange; the watchdog ends the process with it.
    std::atomic<int> crashSignal{0};
    // Spin lock over dump writing and reporting, which share the static buffers.
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    // Replaced by sysconf in Prepare.
    long pageSize = 4096;
    char dumpPrefix[kPathCapacity] = {};  // <home>/<exe name>_
    char exePath[kPathCapacity] = {};
    char programName[256] = {};
    uint64_t exeSize = 0;
    uint32_t exeCrc = 0;
    // Name last built by BuildDumpName; the report quotes it, so after both dumps it names the
    // full one.
    char lastDump[kPathCapacity] = {};
    // Owner-only access set by Prepare and used for every dump file created.
    platform::FileAccess dumpAccess;
};

State state;

// Used only under the handler's spin lock.
char reportBuffer[64 * 1024];
// Shared by file copying, stack and memory reads and the call-stack text; only one of them uses it
// at a time.
char ioBuffer[kMemoryPiece];
// A maps file longer than 1 MiB is cut, and the mappings past the cut are not seen.
char mapsBuffer[1024 * 1024];

// Loops over short writes and retries on EINTR; on any other error or a zero write it returns
// without a word.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void Write(int fd, const FixedText& text) { WriteAll(fd, text.Data(), text.Size()); }
void Write(int fd, const char* text) { WriteAll(fd, text, std::strlen(text)); }

// Some progress was made: the process gets another full step before the time-out ends it.
void Progress() { ::alarm(kStepTimeoutSeconds); }

// Copies a /proc file chunk by chunk through ioBuffer, since such files report no size in advance;
// a file that cannot be opened leaves "(unreadable)".
void CopyFileTo(int fd, const char* path) {
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        Write(fd, "(unreadable)\n");
        return;
    }
    for (;;) {
        const ssize_t got = ::read(in, ioBuffer, sizeof ioBuffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        WriteAll(fd, ioBuffer, static_cast<size_t>(got));
    }
    ::close(in);
}

// Fills at most capacity bytes and returns the count, 0 when the file cannot be opened; no
// terminator is added.
size_t ReadWhole(const char* path, char* buffer, size_t capacity) {
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    size_t size = 0;
    while (size < capacity) {
        const ssize_t got = ::read(in, buffer + size, capacity - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += static_cast<size_t>(got);
    }
    ::close(in);
    return size;
}

// One line of /proc/self/maps.
struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    char perms[5] = {};
    const char* path = nullptr;
    size_t pathLength = 0;
};

// Accepts lowercase hex digits only, as /proc/self/maps writes them, and leaves the cursor on the
// first other character: "7f00-" gives 0x7f00 with the cursor on '-'.
uint64_t ParseHex(const char*& cursor, const char* end) {
    uint64_t value = 0;
    for (; cursor < end; ++cursor) {
        const char c = *cursor;
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
        } else {
            break;
        }
    }
    return value;
}

// Returns the next line that starts with start-end, skipping others. Example "400000-452000 r-xp
// 00000000 08:02 1234 /bin/x": start 0x400000, end 0x452000, perms "r-xp", path "/bin/x". The path
// points into mapsBuffer with a length and no terminator; an anonymous mapping has length 0.
bool NextMapping(const char*& cursor, const char* end, Mapping* mapping) {
    while (cursor < end) {
        const char* line = cursor;
        const char* lineEnd = line;
        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;
        cursor = lineEnd < end ? lineEnd + 1 : end;
        const char* at = line;
        mapping->start = ParseHex(at, lineEnd);
        if (at >= lineEnd || *at != '-') continue;
        ++at;
        mapping->end = ParseHex(at, lineEnd);
        // A space and four permission characters must follow the end address.
        if (lineEnd - at < 5) continue;
        std::memcpy(mapping->perms, at + 1, 4);
        // Fields: range perms offset dev inode [path].
        int field = 1;
        // Four passes, from field 1 to 5, step over perms, offset, device and inode.
        while (at < lineEnd && field < 5) {
            while (at < lineEnd && *at == ' ')
                ++at;
            while (at < lineEnd && *at != ' ')
                ++at;
            ++field;
        }
        while (at < lineEnd && *at == ' ')
            ++at;
        mapping->path = at;
        mapping->pathLength = static_cast<size_t>(lineEnd - at);
        return true;
    }
    return false;
}

// Each caller reloads, since mappings can change between steps.
size_t LoadMaps() { return ReadWhole("/proc/self/maps", mapsBuffer, sizeof mapsBuffer); }

// --- what the crash was -----------------------------------------------------------------------

const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "SIG?";
    }
}

// Sender codes apply to every signal, so they are checked first; the FPE and ILL tables are
// indexed by codes 1 to 8.
const char* CodeName(int signal, int code) {
    switch (code) {
        case SI_USER:
            return "SI_USER";
        case SI_KERNEL:
            return "SI_KERNEL";
        case SI_QUEUE:
            return "SI_QUEUE";
        case SI_TKILL:
            return "SI_TKILL";
        default:
            break;
    }
    if (signal == SIGSEGV) {
        if (code == SEGV_MAPERR) return "SEGV_MAPERR";
        if (code == SEGV_ACCERR) return "SEGV_ACCERR";
    } else if (signal == SIGBUS) {
        if (code == BUS_ADRALN) return "BUS_ADRALN";
        if (code == BUS_ADRERR) return "BUS_ADRERR";
        if (code == BUS_OBJERR) return "BUS_OBJERR";
    } else if (signal == SIGFPE) {
        static constexpr const char* kNames[] = {"",           "FPE_INTDIV", "FPE_INTOVF",
                                                 "FPE_FLTDIV", "FPE_FLTOVF", "FPE_FLTUND",
                                                 "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
        if (code >= 1 && code <= 8) return kNames[code];
    } else if (signal == SIGILL) {
        static constexpr const char* kNames[] = {"",           "ILL_ILLOPC", "ILL_ILLOPN",
                                                 "ILL_ILLADR", "ILL_ILLTRP", "ILL_PRVOPC",
                                                 "ILL_PRVREG", "ILL_COPROC", "ILL_BADSTK"};
        if (code >= 1 && code <= 8) return kNames[code];
    } else if (signal == SIGSYS && code == 1) {
        return "SYS_SECCOMP";
    }
    return "?";
}

// Signals raised by the hardware carry the faulting address; sent ones carry the sender.
bool HasFaultAddress(int signal, int code) {
    return code > 0 && code != SI_KERNEL &&
           (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL);
}

void AddFaultAddress(FixedText& text, int signal, const siginfo_t* info) {
    if (HasFaultAddress(signal, info->si_code)) {
        text.Address(reinterpret_cast<uintptr_t>(info->si_addr));
    } else if (info->si_code <= 0) {
        text.Add("none (sent by pid ").Signed(info->si_pid).Add(")");
    } else {
        text.Add("none");
    }
}

// One line per register: name, colon, 16 hex digits.
void AddRegister(FixedText& text, const char* name, uint64_t value) {
    text.Add(name).Add(":").Hex(value, 16).Add("\n");
}

void AddRegisters(FixedText& text, const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    const greg_t* r = uc->uc_mcontext.gregs;
    static constexpr struct {
        const char* name;
        int index;
    } kRegisters[] = {
        {"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX},
        {"RSI", REG_RSI}, {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP},
        {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10}, {"R11", REG_R11},
        {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14}, {"R15", REG_R15},
        {"RIP", REG_RIP}, {"EFL", REG_EFL}, {"ERR", REG_ERR}, {"TRAPNO", REG_TRAPNO},
        {"CR2", REG_CR2},
    };
    for (const auto& reg : kRegisters)
        AddRegister(text, reg.name, static_cast<uint64_t>(r[reg.index]));
    // REG_CSGSFS packs CS in bits 0 to 15, GS in 16 to 31 and FS in 32 to 47.
    const auto segments = static_cast<uint64_t>(r[REG_CSGSFS]);
    AddRegister(text, "CS", segments & 0xFFFF);
    AddRegister(text, "GS", (segments >> 16) & 0xFFFF);
    AddRegister(text, "FS", (segments >> 32) & 0xFFFF);
#elif defined(__aarch64__)
    static constexpr const char* kNames[] = {"X0",  "X1",  "X2",  "X3",  "X4",  "X5",  "X6",  "X7",
                                             "X8",  "X9",  "X10", "X11", "X12", "X13", "X14", "X15",
                                             "X16", "X17", "X18", "X19", "X20", "X21", "X22", "X23",
                                             "X24", "X25", "X26", "X27", "X28", "X29", "X30"};
    for (int i = 0; i < 31; ++i)
        AddRegister(text, kNames[i], uc->uc_mcontext.regs[i]);
    AddRegister(text, "SP", uc->uc_mcontext.sp);
    AddRegister(text, "PC", uc->uc_mcontext.pc);
    AddRegister(text, "PSTATE", uc->uc_mcontext.pstate);
    AddRegister(text, "FAULT", uc->uc_mcontext.fault_address);
#else
    (void)uc;
    text.Add("(not recorded on this architecture)\n");
#endif
}

// 0 on other architectures.
uint64_t StackPointer(const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return uc->uc_mcontext.sp;
#else
    (void)uc;
    return 0;
#endif
}

// Everything known about one crash, kept on the handler's stack; the frames are taken inside the
// handler, so they start with its own frames.
struct Crash {
    int signal;
    const siginfo_t* info;
    const void* context;
    void* frames[kMaxFrames];
    int frameCount;
    CivilTime time;
};

// --- the dump files ---------------------------------------------------------------------------

void WriteHeader(int fd, const Crash& crash, bool full) {
    char line[512];
    FixedText text(line, sizeof line);
    // The first line names the format and its version 1.
    text.Add("TESSIL3 CRASH DUMP 1\nkind: ").Add(full ? "full" : "mini").Add("\ntime: ");
    text.Dec(static_cast<uint64_t>(crash.time.year)).Add("-").Dec(crash.time.month, 2).Add("-");
    text.Dec(crash.time.day, 2).Add(" ").Dec(crash.time.hour, 2).Add(":");
    text.Dec(crash.time.minute, 2).Add(":").Dec(crash.time.second, 2);
    // SYS_gettid gives the kernel thread id, the same numbers WriteThreads lists.
    text.Add("\npid: ").Signed(::getpid()).Add("\ntid: ").Signed(::syscall(SYS_gettid));
    text.Add("\nsignal: ").Signed(crash.signal).Add(" ").Add(SignalName(crash.signal));
    text.Add("\ncode: ").Signed(crash.info->si_code).Add(" ");
    text.Add(CodeName(crash.signal, crash.info->si_code)).Add("\naddress: ");
    AddFaultAddress(text, crash.signal, crash.info);
    text.Add("\n");
    Write(fd, text);
}

// Reads /proc/self/task with raw getdents64 calls so no directory stream is allocated, writing one
// "tid name" line per thread.
void WriteThreads(int fd) {
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short length = 0;
            std::memcpy(&length, entries + at + 16, sizeof length);
            const char* name = entries + at + 19;
            at += length;
            // A zero record length would never advance, so the listing stops.
            if (length == 0) break;
            // Only numeric names are threads; "." and ".." are skipped.
            if (name[0] < '0' || name[0] > '9') continue;
            char path[64];
            FixedText pathText(path, sizeof path);
            pathText.Add("/proc/self/task/").Add(name).Add("/comm");
            char comm[64];
            const size_t commSize = ReadWhole(path, comm, sizeof comm - 1);
            char line[128];
            FixedText text(line, sizeof line);
            text.Add(name).Add(" ").Add(comm, commSize);
            // Thread names read from comm end with a newline; one is added when the read gave
            // none.
            if (commSize == 0 || comm[commSize - 1] != '\n') text.Add("\n");
            Write(fd, text);
        }
    }
    ::close(dir);
}

// Reads memory through /proc/self/mem, so that a page that cannot be read is an error, not a
// second fault.
ssize_t ReadMemory(int memFd, uint64_t address, char* buffer, size_t size) {
    return ::pread(memFd, buffer, size, static_cast<off_t>(address));
}

// Finds the first mapping overlapping [sp, sp + 32 KiB) and dumps from the higher of sp and its
// start to the lower of its end and 32 KiB later. Example: sp 0x7ffd0000 in a mapping ending at
// 0x7ffd4000 dumps 16 KiB. With no such mapping start equals end, and the section reads
// "(unreadable)".
void WriteStack(int fd, const Crash& crash, size_t mapsSize) {
    const uint64_t sp = StackPointer(crash.context);
    // After a stack overflow the pointer lies below the stack's mapping: show the stack's lowest
    // part instead.
    uint64_t start = sp;
    uint64_t end = sp;
    const char* cursor = mapsBuffer;
    Mapping mapping;
    while (NextMapping(cursor, mapsBuffer + mapsSize, &mapping)) {
        if (mapping.end > sp && mapping.start < sp + kStackDumpBytes) {
            start = std::max(sp, mapping.start);
            end = std::min<uint64_t>(mapping.end, start + kStackDumpBytes);
            break;
        }
    }
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    const ssize_t got = mem < 0 || end <= start
                            ? -1
                            : ReadMemory(mem, start, ioBuffer, static_cast<size_t>(end - start));
    if (mem >= 0) ::close(mem);
    if (got <= 0) {
        Write(fd, "(unreadable)\n");
        return;
    }
    char line[128];
    // 16 bytes per line after the address; the last line may be shorter.
    for (ssize_t offset = 0; offset < got; offset += 16) {
        FixedText text(line, sizeof line);
        text.Address(start + static_cast<uint64_t>(offset)).Add(":");
        for (ssize_t i = offset; i < offset + 16 && i < got; ++i)
            text.Add(" ").Hex(static_cast<unsigned char>(ioBuffer[i]), 2);
        text.Add("\n");
        Write(fd, text);
    }
}

// True when one of the pages of [address, address + size) is in memory or swapped out; pages
// never touched read as zeros and are left out. Without the page map every piece counts.
bool PieceHasPages(int pagemapFd, uint64_t address, size_t size) {
    if (pagemapFd < 0) return true;
    const auto page = static_cast<uint64_t>(state.pageSize);
    uint64_t entries[kMemoryPiece / 4096];
    // One entry more than the whole pages covers a piece whose start is not page-aligned, capped
    // at the array's 16: a 64 KiB piece at 4096-byte pages asks for 17 and gets 16.
    const size_t count = std::min<size_t>(size / page + 1, std::size(entries));
    const ssize_t got =
        ::pread(pagemapFd, entries, count * 8, static_cast<off_t>(address / page * 8));
    // A page map that cannot be read counts as present, so the memory is copied rather than lost.
    if (got <= 0) return true;
    for (ssize_t i = 0; i < got / 8; ++i) {
        if ((entries[i] >> 62) != 0) return true;  // bit 63 present, bit 62 swapped
    }
    return false;
}

// Copies each readable and writable mapping in 64 KiB pieces, each as an "@ address length" line,
// the raw bytes and a newline; untouched pieces and pieces that cannot be read are left out.
// Progress after each piece keeps the watchdog from ending a long copy that is still moving.
void WriteMemory(int fd, size_t mapsSize) {
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        Write(fd, "(unreadable)\n");
        return;
    }
    const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    uint64_t total = 0;
    char line[160];
    const char* cursor = mapsBuffer;
    Mapping mapping;
    while (NextMapping(cursor, mapsBuffer + mapsSize, &mapping)) {
        if (mapping.perms[0] != 'r' || mapping.perms[1] != 'w') continue;
        const uint64_t length = mapping.end - mapping.start;
        if (length > kLargestCopiedMapping || total + length > kMemoryTotalLimit) {
            FixedText text(line, sizeof line);
            text.Add("@skipped ").Address(mapping.start).Add(" ").Dec(length).Add("\n");
            Write(fd, text);
            continue;
        }
        for (uint64_t at = mapping.start; at < mapping.end; at += kMemoryPiece) {
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(kMemoryPiece, mapping.end - at));
            if (!PieceHasPages(pagemap, at, want)) continue;
            const ssize_t got = ReadMemory(mem, at, ioBuffer, want);
            if (got <= 0) continue;
            FixedText text(line, sizeof line);
            text.Add("@ ").Address(at).Add(" ").Dec(static_cast<uint64_t>(got)).Add("\n");
            Write(fd, text);
            WriteAll(fd, ioBuffer, static_cast<size_t>(got));
            Write(fd, "\n");
            total += static_cast<uint64_t>(got);
            Progress();
        }
    }
    if (pagemap >= 0) ::close(pagemap);
    ::close(mem);
}

// Creates the file with owner-only access and writes fixed sections in order: a mini dump has
// header, registers, backtrace and maps; a full one adds status, threads and stack, and memory
// when miniDumpType is 1. If the file cannot be created, nothing is written.
void WriteDump(const char* path, const Crash& crash, bool full) {
    const int fd = platform::OpenPrivateFile(path, O_WRONLY | O_CREAT | O_TRUNC, state.dumpAccess);
    if (fd < 0) return;
    WriteHeader(fd, crash, full);
    char registers[2048];
    FixedText text(registers, sizeof registers);
    AddRegisters(text, crash.context);
    Write(fd, "== registers ==\n");
    Write(fd, text);
    Write(fd, "== backtrace ==\n");
    ::backtrace_symbols_fd(crash.frames, crash.frameCount, fd);
    Progress();
    Write(fd, "== maps ==\n");
    CopyFileTo(fd, "/proc/self/maps");
    if (full) {
        Write(fd, "== status ==\n");
        CopyFileTo(fd, "/proc/self/status");
        Write(fd, "== threads ==\n");
        WriteThreads(fd);
        // The maps are loaded once and shared by the stack and memory sections.
        const size_t mapsSize = LoadMaps();
        Write(fd, "== stack ==\n");
        WriteStack(fd, crash, mapsSize);
        Progress();
        if (state.miniDumpType.load() == 1) {
            Write(fd, "== memory ==\n");
            WriteMemory(fd, mapsSize);
        }
    }
    Write(fd, "== end ==\n");
    ::close(fd);
    Progress();
}

// Writes into lastDump the prefix, the year, then month, day, hour, minute and second as two
// digits each, then the extension; both dumps of one crash share the stamp and differ only by
// extension.
void BuildDumpName(const CivilTime& time, const char* extension) {
    FixedText name(state.lastDump, sizeof state.lastDump);
    name.Add(state.dumpPrefix).Dec(static_cast<uint64_t>(time.year)).Dec(time.month, 2);
    name.Dec(time.day, 2).Dec(time.hour, 2).Dec(time.minute, 2).Dec(time.second, 2);
    name.Add(extension);
}

// --- the report -------------------------------------------------------------------------------

void AddModules(FixedText& text) {
    const size_t mapsSize = LoadMaps();
    const char* cursor = mapsBuffer;
    const char* lastPath = nullptr;
    size_t lastLength = 0;
    Mapping mapping;
    while (NextMapping(cursor, mapsBuffer + mapsSize, &mapping)) {
        if (mapping.perms[2] != 'x' || mapping.pathLength == 0 || mapping.path[0] != '/') continue;
        if (lastPath != nullptr && lastLength == mapping.pathLength &&
            std::memcmp(lastPath, mapping.path, lastLength) == 0)
            continue;
        lastPath = mapping.path;
        lastLength = mapping.pathLength;
        text.Add(mapping.path, mapping.pathLength).Add(" (").Address(mapping.start).Add(")\n");
    }
}

// backtrace_symbols_fd only writes to a descriptor, so a pipe turns its output into text; with the
// write end closed, the read loop stops at the pipe's end.
void AddCallStack(FixedText& text, const Crash& crash) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // A full pipe drops the rest instead of blocking the handler.
    ::backtrace_symbols_fd(crash.frames, crash.frameCount, fds[1]);
    ::close(fds[1]);
    for (;;) {
        const ssize_t got = ::read(fds[0], ioBuffer, sizeof ioBuffer);
        if (got <= 0) break;
        text.Add(ioBuffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
}

void BuildReport(FixedText& text, const Crash& crash) {
    const auto& version = platform::kProductVersion;
    // programName is the executable's stem up to its first underscore, upper-cased by Prepare.
    text.Add(state.programName)
        .Add(" has encountered a problem and needs to close.We are sorry for the inconvenience.\n");
    text.Add("File: ").Add(state.exePath).Add("\nVersion: ").Dec(version.major).Add(".");
    text.Dec(version.minor).Add(".").Dec(version.patch).Add(".").Dec(version.build);
    text.Add("\nSize: ").Dec(state.exeSize).Add("\nCRC: ").Hex(state.exeCrc, 8);
    text.Add("\nSignal: ").Signed(crash.signal).Add(" ").Add(SignalName(crash.signal));
    text.Add("\nCode: ").Signed(crash.info->si_code).Add(" ");
    text.Add(CodeName(crash.signal, crash.info->si_code)).Add("\nFault Address: ");
    AddFaultAddress(text, crash.signal, crash.info);
    text.Add("\nProcess: ").Signed(::getpid()).Add(" Thread: ").Signed(::syscall(SYS_gettid));
    text.Add("\nRegisters:\n");
    AddRegisters(text, crash.context);
    text.Add("Modules:\n");
    AddModules(text);
    text.Add("Call stack:\n");
    AddCallStack(text, crash);
    text.Add("Dump to file:\n").Add(state.lastDump).Add("\nDump Type:\n");
    text.Add(state.miniDumpType.load() == 1 ? "full memory" : "standard");
}

// With no crash reporter installed the report is dropped; the watchdog is renewed either way.
void Report(const char* text, size_t size) {
    const CrashReporter reporter = state.crashReporter.load();
    if (reporter != nullptr) reporter(kEventError, std::string_view(text, size));
    Progress();
}

// --- the handler ------------------------------------------------------------------------------

void Pause(long milliseconds) {
    // Callers pass 1 or 10 milliseconds, which as nanoseconds stay below one second as tv_nsec
    // needs; nanosleep is async-signal-safe.
    timespec pause{0, milliseconds * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

// Gives the signal its default action and sends it again, so that the process ends by it (with a
// core file where the system keeps them) once the handler returns.
void EndWithSignal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

// The handler took too long: end the process with the crash's own signal from whichever thread
// got the alarm.
void OnStepTimeout(int) {
    // This handler masks every signal, so the crash signal is blocked here: it is reset to its
    // default and raised, then unblocked to deliver it; _exit with 128 plus the signal ends the
    // process if delivery did not.
    const int signal = state.crashSignal.load();
    EndWithSignal(signal);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::_exit(128 + signal);
}

// SA_ONSTACK keeps the watchdog on the alternate stack, and SIGALRM is unblocked in case the
// crashing thread had it blocked; Progress starts the first 10 seconds.
void ArmStepTimeout() {
    struct sigaction action {};
    action.sa_handler = OnStepTimeout;
    action.sa_flags = SA_ONSTACK;
    sigfillset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    Progress();
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
    // Counted before waiting for the lock, so the thread now reporting sees this one as inside.
    state.inside.fetch_add(1);
    int none = 0;
    // Only the first crash sets crashSignal; later ones find it nonzero and leave it.
    state.crashSignal.compare_exchange_strong(none, signal);
    ArmStepTimeout();
    // Spins with 1 ms pauses; the watchdog ends the process if the holder never releases.
    while (state.lock.test_and_set(std::memory_order_acquire))
        Pause(1);

    Crash crash{};
    crash.signal = signal;
    crash.info = info;
    crash.context = context;
    crash.frameCount = ::backtrace(crash.frames, kMaxFrames);
    // Each crash moves both counters, so only the process's first crash writes dumps, and only of
    // the kinds pruning allowed.
    const bool firstMini = state.miniSeen.fetch_add(1) == 0;
    const bool firstFull = state.fullSeen.fetch_add(1) == 0;
    const bool writeMini = firstMini && state.miniAllowed.load();
    const bool writeFull = firstFull && state.fullAllowed.load();
    if (writeMini || writeFull) {
        // One time stamp serves both names.
        crash.time = platform::SignalSafeLocalNow();
        if (writeMini) {
            BuildDumpName(crash.time, ".mdmp");
            // The mini dump is written first, so a stall while writing the full dump still leaves
            // the mini dump on disk.
            WriteDump(state.lastDump, crash, false);
        }
        if (writeFull) {
            BuildDumpName(crash.time, ".dmp");
            WriteDump(state.lastDump, crash, true);
        }
    }
    // A later crash reports kSecondCrash once per counter, so twice, before its own report.
    if (!firstMini) Report(kSecondCrash, sizeof kSecondCrash - 1);
    if (!firstFull) Report(kSecondCrash, sizeof kSecondCrash - 1);
    FixedText report(reportBuffer, sizeof reportBuffer);
    BuildReport(report, crash);
    Report(report.Data(), report.Size());
    // Released before the wait below, so that a waiting thread can take the lock.
    state.lock.clear(std::memory_order_release);

    // Another thread that crashed meanwhile is waiting for the lock; let it report before the
    // process ends.
    state.inside.fetch_sub(1);
    // Waits in 10 ms steps, up to 2 seconds, while other threads are still inside, then ends by
    // this thread's signal.
    for (long waited = 0; state.inside.load() > 0 && waited < kOthersWaitMs; waited += 10)
        Pause(10);
    EndWithSignal(signal);
}

// SA_SIGINFO supplies the siginfo and register context, and SA_ONSTACK the thread's alternate
// stack, which a stack overflow needs; a thread without one runs the handler on its own stack.
void InstallHandlers() {
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault of the crashing thread inside the handler must not enter it again (it would
    // wait for its own lock): the kernel ends the process with it instead.
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : kFatalSignals)
        ::sigaction(signal, &action, nullptr);
    state.installed.store(true);
}

void RestoreDefaults() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals)
        ::sigaction(signal, &action, nullptr);
    state.installed.store(false);
}

// Cuts to capacity - 1 characters and always terminates; capacity must be at least 1.
void CopyInto(char* target, size_t capacity, const std::string& text) {
    const size_t size = std::min(capacity - 1, text.size());
    std::memcpy(target, text.data(), size);
    target[size] = '\0';
}

std::string IniPath() { return platform::JoinPath(platform::HomeFolder(), kIniName); }

// The executable's file name without extension, or a default name when that is empty; it forms the
// dump prefix that pruning looks for.
std::string ExecutableName() {
    const std::string path = platform::ExecutablePath();
    const std::string stem = std::filesystem::path(path).stem().string();
    return stem.empty() ? "RivaltServer3" : stem;
}

// Gathers ahead of any crash everything the handler later reads from state. Example:
// "/opt/app/abc_def" gives the program name "ABC", while a path with no slash keeps "TESSIL".
void Prepare() {
    state.pageSize = ::sysconf(_SC_PAGESIZE);
    state.dumpAccess = platform::FileAccess::For(platform::Readers::kOwner);
    const std::string path = platform::ExecutablePath();
    CopyInto(state.exePath, sizeof state.exePath, path);
    std::string program = "TESSIL";
    if (path.find('/') != std::string::npos) {
        program = std::filesystem::path(path).stem().string();
        program = program.substr(0, program.find('_'));
        for (char& c : program)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    CopyInto(state.programName, sizeof state.programName, program);
    CopyInto(state.dumpPrefix, sizeof state.dumpPrefix,
             platform::JoinPath(platform::HomeFolder(), ExecutableName() + "_"));
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A size that cannot be read becomes 0; a failed CRC is 0 too.
    state.exeSize = error ? 0 : size;
    state.exeCrc = FileCrc32(path);
    // Refreshed so the handler's local time uses the current UTC offset.
    platform::RefreshSignalSafeUtcOffset();
    // The first call loads the unwinder, which allocates; in the handler it must not.
    void* frames[2];
    ::backtrace(frames, 2);
    // Only the calling thread gets an alternate stack here; other threads call
    // PrepareThreadForCrashes themselves.
    PrepareThreadForCrashes();
    state.prepared.store(true);
}

// --- pruning ----------------------------------------------------------------------------------

bool LessIgnoringCase(const std::string& left, const std::string& right) {
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                        [](char a, char b) {
                                            return std::tolower(static_cast<unsigned char>(a)) <
                                                   std::tolower(static_cast<unsigned char>(b));
                                        });
}

// The time stamp with its underscore: from the last underscore up to the first dot after it.
std::string StampOf(const std::string& name) {
    // PruneKind passes only names beginning with the underscore-ended prefix, so an underscore is
    // always found: "x_123.dmp" gives "_123".
    const size_t underscore = name.rfind('_');
    const size_t dot = name.find('.', underscore);
    return name.substr(underscore, dot == std::string::npos ? std::string::npos : dot - underscore);
}

// Lists the folder's regular files named prefix…extension, deletes small ones when asked, narrows
// each survivor to owner-only access, and when more than keep remain removes the oldest excess.
// Returns how many remain; a file whose removal fails still counts. A folder that cannot be read
// ends the listing early.
size_t PruneKind(const std::string& folder, const std::string& prefix, const std::string& extension,
                 size_t keep, int64_t minSizeBytes, bool deleteSmall,
                 int (*removeFile)(const char*)) {
    struct Found {
        std::string stamp;
        std::string path;
    };
    std::vector<Found> files;
    const auto ownerOnly = platform::FileAccess::For(platform::Readers::kOwner);
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // A name must be longer than prefix plus extension, so a bare "x_.dmp" is ignored.
        if (name.size() <= prefix.size() + extension.size() || !name.starts_with(prefix) ||
            !name.ends_with(extension))
            continue;
        std::error_code statError;
        if (!it->is_regular_file(statError)) continue;
        const std::string path = it->path().string();
        if (deleteSmall) {
            const uint64_t size = it->file_size(statError);
            // Files of 4 GiB or more are never removed as small; with a minimum of 0 only empty
            // files are.
            if (!statError && size < (uint64_t{4} << 30) &&
                static_cast<int64_t>(size) <= minSizeBytes && removeFile(path.c_str()) == 0)
                continue;
        }
        // Older versions may have left a dump readable by others; it holds the process's memory.
        platform::TightenPrivate(path, ownerOnly);
        files.push_back({StampOf(name), path});
    }
    size_t remaining = files.size();
    if (remaining > keep) {
        // Stamps are fixed-width digits, so this order is oldest first, with equal stamps ordered
        // by path; 13 dumps with keep 10 remove the first 3.
        std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) {
            if (LessIgnoringCase(a.stamp, b.stamp)) return true;
            if (LessIgnoringCase(b.stamp, a.stamp)) return false;
            return a.path < b.path;
        });
        const size_t excess = remaining - keep;
        for (size_t i = 0; i < excess; ++i) {
            if (removeFile(files[i].path.c_str()) == 0) --remaining;
        }
    }
    return remaining;
}

}  // namespace

Settings ReadSettings(const std::string& iniPath) {
    // Missing keys read as 0: handlers installed, standard dumps, and only empty full dumps
    // deleted.
    const auto profile = platform::ProfileSnapshot::Load(iniPath.empty() ? IniPath() : iniPath);
    Settings settings;
    settings.unCatchCrash = profile.GetInt(kSection, "UnCatchCrash", 0);
    settings.miniDumpType = profile.GetInt(kSection, "MiniDumpType", 0);
    settings.dumpMinSizeMiB = profile.GetInt(kSection, "DMPFile_MinSize", 0);
    return settings;
}

// Can run again to apply new settings: each call redoes Prepare, and UnCatchCrash 1 removes
// handlers an earlier call installed.
void Install(const Settings& settings, Reporter reporter, CrashReporter crashReporter) {
    state.unCatchCrash.store(settings.unCatchCrash);
    state.miniDumpType.store(settings.miniDumpType);
    state.reporter.store(reporter);
    state.crashReporter.store(crashReporter);
    Prepare();
    if (settings.unCatchCrash != 1) {
        InstallHandlers();
    } else if (state.installed.load()) {
        RestoreDefaults();
    }
    const PruneResult pruned = PruneDumpFiles(platform::HomeFolder(), ExecutableName(),
                                              int64_t{settings.dumpMinSizeMiB} << 20, reporter);
    state.fullAllowed.store(pruned.fullAllowed);
    state.miniAllowed.store(pruned.miniAllowed);
}

// Registers the handlers again, only after Install has run and when they are not disabled,
// refreshing the UTC offset first.
void Reinstall() {
    if (!state.prepared.load() || state.unCatchCrash.load() == 1) return;
    platform::RefreshSignalSafeUtcOffset();
    InstallHandlers();
}

// Gives the calling thread a 256 KiB alternate signal stack with a guard page below it, kept in a
// thread_local whose destructor disables and unmaps it when the thread ends. Returns true at once
// when the thread already has an alternate stack of any origin, and false when mapping or
// registering fails.
bool PrepareThreadForCrashes() {
    struct AltStack {
        void* memory = nullptr;
        size_t size = 0;
        ~AltStack() {
            if (memory == nullptr) return;
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
            ::munmap(memory, size);
        }
    };
    thread_local AltStack altStack;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t size = kAltStackBytes + page;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    // A guard page below, so that a handler running out of stack faults instead of overwriting.
    ::mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    // Stacks grow down, so the usable part starts just above the guard page.
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kAltStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size);
        return false;
    }
    altStack.memory = memory;
    altStack.size = size;
    return true;
}

// Runs at most once per process; it crashes only when TryToCrashOnce is 1 in the ini, and only
// after resetting it to 0 has succeeded.
void TryToCrashOnceIfAsked() {
    static std::atomic<bool> asked{false};
    if (asked.exchange(true)) return;
    const std::string ini = IniPath();
    if (platform::GetProfileInt(ini, kSection, "TryToCrashOnce", 0) != 1) return;
    // Without the reset the restarted service would crash again at once, for ever.
    if (!platform::WriteProfileString(ini, kSection, "TryToCrashOnce", "0")) {
        const Reporter reporter = state.reporter.load();
        if (reporter != nullptr)
            reporter(kEventError,
                     "TryToCrashOnce could not be reset to 0; the test crash is not raised.");
        return;
    }
    RaiseAccessViolation();
}

// A store to a page mapped without any access: a real access violation, and not undefined
// behaviour that a compiler or sanitizer could turn into something else.
void RaiseAccessViolation() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

PruneResult PruneDumpFiles(const std::string& folder, const std::string& exeName,
                           int64_t minSizeBytes, Reporter reporter,
                           int (*removeFile)(const char* path)) {
    // A null removeFile means unlink.
    if (removeFile == nullptr) removeFile = ::unlink;
    const std::string prefix = exeName + "_";
    PruneResult result;
    // Full dumps keep 10 and lose small files; mini dumps keep 100 and are never removed for size.
    result.fullCount = PruneKind(folder, prefix, ".dmp", kKeepFull, minSizeBytes, true, removeFile);
    result.miniCount =
        PruneKind(folder, prefix, ".mdmp", kKeepMini, minSizeBytes, false, removeFile);
    // A kind is disabled only when more than 100 remain, which for full dumps happens only when
    // removals fail; one message covers both kinds.
    result.fullAllowed = result.fullCount <= kMostDumps;
    result.miniAllowed = result.miniCount <= kMostDumps;
    if ((!result.fullAllowed || !result.miniAllowed) && reporter != nullptr)
        reporter(kEventError, kTooManyDumps);
    return result;
}

// The standard reflected CRC-32 (polynomial 0xEDB88320, with a start value and final xor of all
// ones), its table built once on first use. It returns 0 with ok false when the file cannot be
// opened or read; since 0 is also a valid CRC, ok tells the two cases apart.
uint32_t FileCrc32(const std::string& path, bool* ok) {
    static const auto table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
            entries[i] = value;
        }
        return entries;
    }();
    if (ok != nullptr) *ok = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<unsigned char> piece(64 * 1024);
    uint32_t crc = 0xFFFFFFFFu;
    bool good = true;
    for (;;) {
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) good = false;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i)
            crc = table[(crc ^ piece[static_cast<size_t>(i)]) & 0xFF] ^ (crc >> 8);
    }
    ::close(fd);
    if (!good) return 0;
    if (ok != nullptr) *ok = true;
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace crash_handler
