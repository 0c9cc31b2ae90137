// The account the process runs under: what the event log records with every entry.
#pragma once

#include <string>

namespace platform {

// The user name of the effective uid, or the uid in decimal when it has no name.
std::string CurrentUserName();

}  // namespace platform
