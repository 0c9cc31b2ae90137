#include "platform/debug_output.h"

#include <unistd.h>

#include <atomic>

namespace platform {

namespace {
std::atomic<bool> toConsole{false};
}

void SetDebugOutputToConsole(bool enabled) { toConsole.store(enabled); }

void OutputDebug(std::string_view text) {
    if (!toConsole.load(std::memory_order_relaxed)) return;
    // One write call per text keeps lines from different threads apart.
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace platform
