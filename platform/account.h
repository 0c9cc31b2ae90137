// The account the process runs under (what the event log records with every entry), and the
// administrators' group: the local accounts besides root that may operate the standby server.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// The user name of the effective uid, or the uid in decimal when it has no name.
std::string CurrentUserName();

// The group whose members administer the standby server (run the console, read its logs).
inline constexpr char kAdministratorsGroup[] = "tessil3";

// The administrators' group id; none when the group does not exist on this machine (then only
// root administers).
std::optional<gid_t> AdministratorsGroupId();

}  // namespace platform
