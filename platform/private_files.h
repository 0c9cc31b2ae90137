// Files and folders that other local accounts may not read: the one place that decides their owner,
// group and mode. Logs, traces and the INI may be read by the administrators' group; settings with
// password digests, the directory and crash dumps by their owner only. Every writer creates its
// files through here, and the server tightens what an older version left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

// Who may read a file or folder besides its owner.
enum class Readers {
    kOwner,           // files 0600, folders 0700
    kAdministrators,  // files 0640, folders 0750, group = the administrators' group; as kOwner
                      // when the group does not exist or cannot be given to the file
};

// The owner, group and mode for one kind of file, decided in normal context (looking the group up
// allocates), so that OpenPrivateFile can later run inside a fatal-signal handler.
struct FileAccess {
    Readers readers = Readers::kOwner;
    bool hasGroup = false;
    gid_t group = 0;

    // The administrators' group as it is on this machine now.
    static FileAccess For(Readers readers);
};

// open() with O_NOFOLLOW and O_CLOEXEC added: a symlink at the name is refused (ELOOP), never
// followed. A file the call creates gets exactly the access's group and mode whatever the umask
// (it exists with mode 0600 until then); an existing file is tightened as by TightenOpenFile.
// Returns the descriptor, or -1 with errno. Async-signal-safe.
int OpenPrivateFile(const char* path, int flags, const FileAccess& access);

// Gives an open regular file or folder the access's group (and, for root, root as its owner) and
// clears the permission bits the access does not allow; never adds one. A created file (created
// true) gets the access's mode exactly. Anything else (a FIFO, a device) and a file with more than
// one name (a hard link may lead to a file outside our folders) is left as it is. When the group
// cannot be set (a process not running as root, outside the group), the file is kept to its
// owner. 0, or the errno of the failure. Async-signal-safe.
int TightenOpenFile(int fd, const FileAccess& access, bool created = false);

// Creates the folder (parents with the default mode) with the access's group and mode; an
// existing one is tightened. A symlink at the name is the operator's choice of place: used, and
// not tightened. 0, or the errno of the failure (ENOTDIR when something else has the name).
int EnsurePrivateFolder(const std::string& folder, const FileAccess& access);

// Tightens an existing file or folder by its name, without following a symlink at the name (a
// symlink is left alone). A missing name is fine. 0, or the errno of the failure.
int TightenPrivate(const std::string& path, const FileAccess& access);

// Takes an exclusive flock on a lock file, opened (and created) like OpenPrivateFile, so that no
// account outside the access can open it to hold the lock against us; tries until the time-out.
// The descriptor (closing it releases the lock), or -1, with *busy true when the lock stayed
// taken by another holder.
int TakeFileLock(const std::string& path, const FileAccess& access, uint32_t timeoutMs, bool* busy);

}  // namespace platform
