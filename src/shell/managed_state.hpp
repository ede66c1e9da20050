// Reaching a value that setup registered with the shell, when asking before it did is a programming error.
// Any thread.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace zelo::shell {

// Stops with "state not managed: {type_name} was used before setup registered it": on the main thread the
// process ends, in a task a std::logic_error ends that task.
[[noreturn]] void stop_on_missing_state(Shell& shell, std::string_view type_name);

// The registered value of type T, or stop_on_missing_state naming `type_name`.
template <class T>
T& managed_state(Shell& shell, std::string_view type_name) {
    auto value = shell.states().find<T>();
    if (!value) {
        stop_on_missing_state(shell, type_name);
    }
    // The registry never drops a value, so the reference stays valid for the life of the process.
    return *value;
}

}  // namespace zelo::shell
