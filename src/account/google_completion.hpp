// The end of a Google sign-in: the authorization code that came back to the program is exchanged for a
// session. Runs as a detached task on a worker thread; failures go to the sign-in page and standard error.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace zelo::account {

inline constexpr std::string_view kNoPendingSignInText = "No Google sign-in was waiting for that answer.";

// Completes the sign-in that a redirect-scheme link answered. This build exchanges no code yet: the pending
// sign-in is taken, and the code is answered as one that nothing was waiting for.
void finish_redirect_sign_in(shell::Shell& shell, std::string code);

}  // namespace zelo::account
