#include "app/app_state.hpp"

#include "base/fatal.hpp"

namespace zelo::app {

void register_app_state(shell::Shell& shell, std::shared_ptr<AppState> state) {
    (void)shell.states().manage(std::move(state));
}

AppState& app_state(shell::Shell& shell) {
    auto* state = lookup_managed_state(shell);
    if (state == nullptr) {
        stop_process("state not managed: zelo::app::AppState was used before setup registered it");
    }
    return *state;
}

AppState* lookup_managed_state(shell::Shell& shell) {
    // The registry never drops a value, so the pointer stays valid for the life of the process.
    return shell.states().find<AppState>().get();
}

}  // namespace zelo::app
