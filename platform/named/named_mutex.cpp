#include "platform/named/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

constexpr const char* kNamespaceRoot = "/dev/shm/tessil3.";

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

// Opens a namespace file shared by every local account, creating it when missing. An existing
// file is opened without O_CREAT: in a sticky world-writable folder the kernel refuses O_CREAT on
// another user's file (protected_regular). Symbolic links are never followed there.
int OpenShared(const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST) continue;  // created by someone else just now
            if (fd >= 0) ::fchmod(fd, 0666);          // the umask must not lock other accounts out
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
    errno = EEXIST;
    return -1;
}

int FlockRetrying(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

std::string NamedObjectPath(std::string_view name) {
    return kNamespaceRoot + SafeFileName(name) + NamespaceSuffix();
}

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool* alreadyExisted) {
    if (alreadyExisted != nullptr) *alreadyExisted = false;
    // The guard makes "is anyone holding it?" and "now I hold it" one step for every creator.
    const int guard = OpenShared(std::string(kNamespaceRoot) + "guard" + NamespaceSuffix());
    if (guard < 0) return nullptr;
    if (FlockRetrying(guard, LOCK_EX) != 0) {
        const int error = errno;
        ::close(guard);
        errno = error;
        return nullptr;
    }
    const int fd = OpenShared(NamedObjectPath(name));
    if (fd < 0) {
        const int error = errno;
        ::close(guard);
        errno = error;
        return nullptr;
    }
    // Every handle holds a shared lock, so an exclusive one is free exactly when nobody holds the
    // object; a file left by holders that have all gone reads as not existing.
    bool existed = false;
    if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            const int error = errno;
            ::close(fd);
            ::close(guard);
            errno = error;
            return nullptr;
        }
        existed = true;
    }
    if (FlockRetrying(fd, LOCK_SH) != 0) {
        const int error = errno;
        ::close(fd);
        ::close(guard);
        errno = error;
        return nullptr;
    }
    ::close(guard);
    if (alreadyExisted != nullptr) *alreadyExisted = existed;
    return std::unique_ptr<NamedMutex>(new NamedMutex(fd));
}

NamedMutex::~NamedMutex() {
    // Closing drops this handle's hold; the kernel does the same for a process that dies.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
