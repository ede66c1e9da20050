// Stops the process on a programming error that cannot happen in normal use. Callable from any thread.
#pragma once

#include <string_view>

namespace zelo {

// Exit code of a process that stopped on a programming error or a failed start.
inline constexpr int kFailureExitCode = 101;

// Writes "[zelo] {message}" to standard error and ends the process with kFailureExitCode at once,
// without running destructors that other threads may still depend on.
[[noreturn]] void stop_process(std::string_view message);

// stop_process(message) unless condition holds.
inline void require(bool condition, std::string_view message) {
    if (!condition) {
        stop_process(message);
    }
}

}  // namespace zelo
