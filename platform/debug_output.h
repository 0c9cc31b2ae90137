// Developer diagnostics that an operator normally never sees: written to standard error while a
// program runs in console mode, dropped otherwise.
#pragma once

#include <string_view>

namespace platform {

void SetDebugOutputToConsole(bool enabled);
void OutputDebug(std::string_view text);

}  // namespace platform
