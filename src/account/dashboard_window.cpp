/*
 * Registers the program's DashboardWindow with the shell and fetches it back by type for single
 * sign-on.
 */
#include "account/dashboard_window.hpp"

#include "shell/managed_state.hpp"

namespace zelo::account {

// The shared pointer moves into the registry.
void register_dashboard_window(shell::Shell& shell, std::shared_ptr<DashboardWindow> window) {
    (void)shell.states().manage(std::move(window));
}

DashboardWindow& dashboard_window(shell::Shell& shell) {
    return shell::managed_state<DashboardWindow>(shell, "zelo::account::DashboardWindow");
}

}  // namespace zelo::account
