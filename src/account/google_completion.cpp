#include "account/google_completion.hpp"

#include "account/account_state.hpp"
#include "account/auth_error.hpp"
#include "base/diag.hpp"

namespace zelo::account {
namespace {

// The one way a failed completion is told: the sign-in page shows it, standard error keeps it.
void report_google_failure(shell::Shell& shell, const std::string& text) {
    (void)emit_sign_in_error(shell, text);
    diag_line("Google sign-in failed: " + text);
}

}  // namespace

void finish_loopback_sign_in(shell::Shell& shell, LoopbackOutcome outcome, OAuthClient) {
    if (auto* failed = std::get_if<LoopbackFailed>(&outcome)) {
        report_google_failure(shell, failed->text);
    }
}

void finish_redirect_sign_in(shell::Shell& shell, std::string code) {
    (void)code;
    // A code answers one sign-in only: whatever was pending is used up by it.
    account_state(shell).pending_google_sign_in.set(std::nullopt);
    report_google_failure(shell, std::string(kNoPendingSignInText));
}

}  // namespace zelo::account
