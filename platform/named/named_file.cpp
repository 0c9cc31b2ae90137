#include "platform/named/named_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace platform {

namespace {

constexpr const char* kNamespaceRoot = "/dev/shm/tessil3.";
constexpr uint32_t kMagic = 0x334F4E54;  // "TNO3"

// Object names become file names: anything outside a safe set, a path separator first of all,
// turns into '_'.
std::string SafeFileName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!safe) c = '_';
    }
    return out;
}

std::string NamespaceSuffix() {
    const char* space = std::getenv("TESSIL3_NAMESPACE");
    if (space == nullptr || *space == '\0') return {};
    return "." + SafeFileName(space);
}

int FlockRetrying(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Closes a descriptor on every early return of the open steps.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Opens a namespace file, creating it 0666 when missing and allowed. The umask must not lock
// other accounts out, hence the fchmod. An existing file is opened without O_CREAT: in a sticky
// world-writable folder the kernel refuses O_CREAT on another user's file (protected_regular).
// Symbolic links are never followed there, and only regular files are accepted.
int OpenNamespaceFile(const std::string& path, int access, bool mayCreate) {
    int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && mayCreate) {
        fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) ::fchmod(fd, 0666);
    }
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Holds the namespace guard while alive. Creating, opening and removing object files happen one
// at a time, so that "does anybody hold it" and "now I hold it" are one step. The guard is a lock
// on the folder of the object files itself: it leaves no file behind and every account can take
// it. It serialises all namespaces, which costs nothing noticeable for these short steps.
class GuardLock {
public:
    explicit GuardLock(const std::string& path) : fd_(OpenGuard(path)) {
        if (fd_ >= 0 && FlockRetrying(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~GuardLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    static int OpenGuard(const std::string& folder) {
        return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    int fd_;
};

std::string GuardPath() {
    const std::string root = kNamespaceRoot;
    return root.substr(0, root.rfind('/'));
}

uint32_t ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
            return named_error::kNotFound;
        case ENOMEM:
        case ENOSPC:
        case EFBIG:
            return named_error::kNotEnoughMemory;
        default:
            return named_error::kAccessDenied;
    }
}

size_t MappedLength(named_detail::ObjectKind kind, uint64_t parameter) {
    return named_detail::kHeaderSize +
           (kind == named_detail::ObjectKind::Mapping ? static_cast<size_t>(parameter) : 0);
}

void* MapFile(int fd, size_t length) {
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : base;
}

// Gives a file that nobody holds (new, or left by holders that have all gone) a fresh object:
// emptied, sized with its memory reserved now rather than failing later on first touch, and the
// creation parameters written. Returns 0 or the error.
uint32_t CreateObject(int fd, const named_detail::Creation& creation, void** base, size_t* length) {
    *length = MappedLength(creation.kind, creation.parameter);
    if (::ftruncate(fd, 0) != 0) return ErrorFromErrno(errno);
    if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(*length)); error != 0) {
        return ErrorFromErrno(error);
    }
    *base = MapFile(fd, *length);
    if (*base == nullptr) return ErrorFromErrno(errno);
    auto* header = static_cast<named_detail::ObjectHeader*>(*base);
    header->fixed = {kMagic, creation.kind, creation.parameter};
    header->word.store(creation.initialWord);
    return 0;
}

// Maps an object some other handle holds, after checking that it is one of ours, of the kind
// asked for and as long as its header says. Returns 0 or the error.
uint32_t MapLiveObject(int fd, named_detail::ObjectKind kind, void** base, size_t* length) {
    named_detail::FixedHeader fixed{};
    struct stat info {};
    if (::pread(fd, &fixed, sizeof fixed, 0) != static_cast<ssize_t>(sizeof fixed) ||
        fixed.magic != kMagic || fixed.kind != kind || ::fstat(fd, &info) != 0) {
        return named_error::kInvalidHandle;
    }
    const auto fileSize = static_cast<uint64_t>(info.st_size);
    if (fileSize < named_detail::kHeaderSize ||
        (kind == named_detail::ObjectKind::Mapping &&
         fixed.parameter > fileSize - named_detail::kHeaderSize)) {
        return named_error::kInvalidHandle;  // mapping past the end would fault on first touch
    }
    *length = MappedLength(kind, fixed.parameter);
    *base = MapFile(fd, *length);
    return *base == nullptr ? ErrorFromErrno(errno) : 0;
}

bool IsFileAt(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::string NamedObjectPath(std::string_view name) {
    return kNamespaceRoot + SafeFileName(name) + NamespaceSuffix();
}

namespace named_detail {

std::unique_ptr<ObjectFile> ObjectFile::Open(std::string_view name, NamedOpenMode mode,
                                             const Creation& creation, NamedOpenResult* result) {
    *result = {};
    std::string path = NamedObjectPath(name);
    std::string guardPath = GuardPath();
    const GuardLock guard(guardPath);
    if (!guard.Held()) {
        result->error = named_error::kAccessDenied;
        return nullptr;
    }
    UniqueFd fd(OpenNamespaceFile(path, O_RDWR, mode != NamedOpenMode::OpenOnly));
    if (fd.Get() < 0) {
        result->error = ErrorFromErrno(errno);
        return nullptr;
    }
    void* base = nullptr;
    size_t length = 0;
    // Every handle holds a shared lock, so an exclusive one is free exactly when nobody holds the
    // object: such a file is new or was left by holders that have all gone (killed, for example).
    if (FlockRetrying(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
        result->error = mode == NamedOpenMode::OpenOnly
                            ? named_error::kNotFound
                            : CreateObject(fd.Get(), creation, &base, &length);
        if (result->error != 0) ::unlink(path.c_str());  // nobody's object: tidy it away
    } else if (errno == EWOULDBLOCK) {
        result->error = MapLiveObject(fd.Get(), creation.kind, &base, &length);
        // Another kind of object under the name wins over "exists", as the callers expect.
        if (result->error == 0 && mode == NamedOpenMode::CreateOnly) {
            result->error = named_error::kAlreadyExists;
        }
        result->alreadyExisted = result->error == 0;
    } else {
        result->error = named_error::kAccessDenied;
    }
    // Nobody else takes an exclusive lock outside the guard, so this never waits.
    if (result->error == 0 && FlockRetrying(fd.Get(), LOCK_SH | LOCK_NB) != 0) {
        result->error = named_error::kAccessDenied;
    }
    if (result->error != 0) {
        if (base != nullptr) ::munmap(base, length);
        result->alreadyExisted = false;
        return nullptr;
    }
    return std::unique_ptr<ObjectFile>(
        new ObjectFile(std::move(path), std::move(guardPath), fd.Release(), base, length));
}

ObjectFile::~ObjectFile() {
    ::munmap(base_, length_);
    // Under the guard nobody opens the object meanwhile, and the exclusive lock succeeds only for
    // the last holder (a failed attempt just drops this hold early). The inode check spares a file
    // that replaced ours, for example after a forked child closed a handle it shared with us.
    const GuardLock guard(guardPath_);
    if (guard.Held() && FlockRetrying(fd_, LOCK_EX | LOCK_NB) == 0 && IsFileAt(fd_, path_)) {
        ::unlink(path_.c_str());
    }
    ::close(fd_);
}

}  // namespace named_detail

}  // namespace platform
