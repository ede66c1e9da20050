#include "app/app_state.hpp"

#include <stdexcept>

#include "base/fatal.hpp"

namespace zelo::app {

void register_app_state(shell::Shell& shell, std::shared_ptr<AppState> state) {
    (void)shell.states().manage(std::move(state));
}

AppState& app_state(shell::Shell& shell) {
    auto* state = lookup_managed_state(shell);
    if (state == nullptr) {
        constexpr const char* kMissing =
            "state not managed: zelo::app::AppState was used before setup registered it";
        // A programming error: on the main thread it ends the program; in a task it ends that task.
        if (shell.is_main_thread()) {
            stop_process(kMissing);
        }
        throw std::logic_error(kMissing);
    }
    return *state;
}

AppState* lookup_managed_state(shell::Shell& shell) {
    // The registry never drops a value, so the pointer stays valid for the life of the process.
    return shell.states().find<AppState>().get();
}

}  // namespace zelo::app
