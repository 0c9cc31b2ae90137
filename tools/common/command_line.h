// What the substitute peers' programs share on the command line and on standard output: whole
// numbers within bounds, the option loop with its error line, and whole lines from any thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace tool_common {

// The whole text as a number in [min, max]; false for anything else.
template <typename Number>
bool ParseNumber(const std::string& text, Number min, Number* value,
                 Number max = std::numeric_limits<Number>::max()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size() && *value >= min && *value <= max;
}

// Hands each argument to apply(arguments, &index), which consumes its option (and value, moving
// index on) and returns false for an unknown or bad one; that one is named on standard error with
// the usage text.
template <typename Apply>
bool ParseArguments(const char* program, const char* usage, int argc, char** argv, Apply apply) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    for (size_t index = 0; index < arguments.size(); ++index) {
        const size_t at = index;
        if (!apply(arguments, &index)) {
            std::cerr << program << ": bad option or value: " << arguments[at] << "\n" << usage;
            return false;
        }
    }
    return true;
}

// One line on standard output, never interleaved with another thread's.
inline void PrintLine(const std::string& line) {
    static std::mutex output;
    std::lock_guard lock(output);
    std::cout << line << std::endl;
}

}  // namespace tool_common
