/*
 * Registers the shared AccountState with the shell's state registry and finds it again by type.
 */
#include "account/account_state.hpp"

#include "shell/managed_state.hpp"

namespace zelo::account {

// The result of manage is discarded, so a repeated registration is not reported.
void register_account_state(shell::Shell& shell, std::shared_ptr<AccountState> state) {
    (void)shell.states().manage(std::move(state));
}

AccountState& account_state(shell::Shell& shell) {
    return shell::managed_state<AccountState>(shell, "zelo::account::AccountState");
}

}  // namespace zelo::account
