/*
 * Looks up the effective user's name and the administrators' group id with the reentrant passwd
 * and group lookups, each through its own fixed buffer.
 */
#include "platform/account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string CurrentUserName() {
    const uid_t uid = geteuid();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    // A failed lookup, a missing entry or one too large for the buffer (ERANGE) all fall back to
    // the decimal uid.
    return std::to_string(uid);
}

std::optional<gid_t> AdministratorsGroupId() {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(kAdministratorsGroup, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return found->gr_gid;
    }
    return std::nullopt;
}

}  // namespace platform
