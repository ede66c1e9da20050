#include "app/app_state.hpp"

#include "shell/managed_state.hpp"

namespace zelo::app {

void register_app_state(shell::Shell& shell, std::shared_ptr<AppState> state) {
    // Both registrations share one value, so that either lookup finds the same fields; the first state
    // registered under each type stays.
    account::register_account_state(shell, state);
    (void)shell.states().manage(std::move(state));
}

AppState& app_state(shell::Shell& shell) {
    return shell::managed_state<AppState>(shell, "zelo::app::AppState");
}

AppState* lookup_managed_state(shell::Shell& shell) {
    // The registry never drops a value, so the pointer stays valid for the life of the process.
    return shell.states().find<AppState>().get();
}

}  // namespace zelo::app
