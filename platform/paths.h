// Where the programs and their files live. Programs sit together in one folder; data files (the
// INI and configuration files, Debug/, EventLog/, dumps) live in the home folder, which is the
// program folder unless TESSIL3_HOME names another one.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string ExecutablePath();
// Folder of the running executable, without a trailing slash.
std::string ProgramFolder();
std::string HomeFolder();
std::string JoinPath(std::string_view folder, std::string_view name);
// Creates the folder and its parents; returns 0 or the errno of the failure.
int EnsureFolder(const std::string& folder);

}  // namespace platform
