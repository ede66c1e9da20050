// The end of a Google sign-in: the authorization code that came back to the program is exchanged for Google's
// ID token with the pending PKCE verifier, the identity service signs the user in with it, the session is
// stored and the dashboard opens. Runs as detached tasks on worker threads; failures go to the sign-in page
// and standard error.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/auth_error.hpp"
#include "account/google_sign_in.hpp"
#include "account/loopback_receiver.hpp"
#include "base/expected.hpp"
#include "net/http_client.hpp"
#include "shell/shell.hpp"

namespace zelo::account {

inline constexpr std::string_view kNoPendingSignInText = "No Google sign-in was waiting for that answer.";
// Filled with the decimal status of a refusal that gave no description.
inline constexpr std::string_view kGoogleRejectedText = "Google rejected the sign-in ({}).";
inline constexpr std::string_view kSignInWithIdpMethod = "accounts:signInWithIdp";
// Whole-request limit of the code exchange: every answer the program waits for is bounded in time.
inline constexpr long kTokenExchangeTimeoutSeconds = 30;

// The exchange's form pairs: code, client_id, code_verifier, redirect_uri, grant_type, then client_secret
// when the client has one.
FormFields token_exchange_fields(std::string_view code, const OAuthClient& client, std::string_view verifier);
// The token endpoint's answer: Google's ID token, or why there is none. The body must be JSON at any status.
Expected<std::string, AuthError> read_token_answer(int status, std::string_view body);
// The identity service's "accounts:signInWithIdp" body for a Google ID token.
nlohmann::json idp_sign_in_body(std::string_view id_token);

// Takes the pending sign-in, exchanges the code, signs in, stores the session and opens the dashboard. The
// error is the text the user reads.
Expected<void, std::string> complete_google_sign_in(shell::Shell& shell, const std::string& code,
                                                    const OAuthClient& client);

// The one way a failed Google sign-in is told: the sign-in page shows TEXT, standard error keeps it.
void report_google_failure(shell::Shell& shell, const std::string& text);

// The task the loopback receiver starts with its outcome.
void finish_loopback_sign_in(shell::Shell& shell, LoopbackOutcome outcome, OAuthClient client);
// The task link handling starts with the code of a redirect-scheme link.
void finish_redirect_sign_in(shell::Shell& shell, std::string code);
// The task link handling starts with Google's error from a redirect-scheme link that carried no code (the
// user cancelled at Google): the sign-in page waiting for the answer stops waiting. The pending sign-in
// stays, as after a loopback failure; the next start replaces it. With none pending it does nothing.
void finish_redirect_sign_in_error(shell::Shell& shell, std::string error);

}  // namespace zelo::account
