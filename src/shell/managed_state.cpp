/*
 * Builds one message for both outcomes; the throw after the main-thread branch keeps the function
 * [[noreturn]] on every other thread.
 */
#include "shell/managed_state.hpp"

#include <stdexcept>
#include <string>

#include "base/fatal.hpp"

namespace zelo::shell {

void stop_on_missing_state(Shell& shell, std::string_view type_name) {
    const std::string message =
        "state not managed: " + std::string(type_name) + " was used before setup registered it";
    if (shell.is_main_thread()) {
        stop_process(message);
    }
    throw std::logic_error(message);
}

}  // namespace zelo::shell
