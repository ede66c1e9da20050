// The sign_in_with_password page command's body: signs in at the identity service, keeps the session, opens
// the dashboard signed in, and answers the page. Runs as a detached task on a worker thread.
#pragma once

#include "shell/command.hpp"
#include "shell/shell.hpp"

namespace zelo::account {

inline constexpr std::string_view kPasswordSignInMethod = "accounts:signInWithPassword";

// Reads "email" and "password" from the call, then signs in; the call's reply carries the outcome.
void sign_in_with_password(shell::Shell& shell, shell::CommandCall call);

}  // namespace zelo::account
