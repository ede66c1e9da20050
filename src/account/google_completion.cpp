#include "account/google_completion.hpp"

#include <optional>
#include <utility>

#include "account/account_state.hpp"
#include "account/auth_error.hpp"
#include "account/endpoints.hpp"
#include "account/identity_client.hpp"
#include "account/session_store.hpp"
#include "account/single_sign_on.hpp"
#include "base/diag.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace zelo::account {
namespace {

using nlohmann::json;

// The pending verifier is used up by the first answer that takes it, whatever becomes of that answer: a
// code may be redeemed once, so a second delivery of the same code could not succeed anyway.
std::optional<PkcePair> take_pending(AccountState& state) {
    return state.pending_google_sign_in.with([](std::optional<PkcePair>& pending) {
        std::optional<PkcePair> taken = std::move(pending);
        pending.reset();
        return taken;
    });
}

Expected<std::string, AuthError> exchange_code(shell::Shell& shell, const std::shared_ptr<HttpClient>& client,
                                               std::string_view code, const OAuthClient& oauth,
                                               std::string_view verifier) {
    auto sent = client->post(google_config(shell).token_origin + std::string(kTokenPath))
                    .form_body(token_exchange_fields(code, oauth, verifier))
                    .timeout_seconds(kTokenExchangeTimeoutSeconds)
                    .send();
    if (!sent) {
        return make_unexpected(auth_error_from_network(std::move(sent.error())));
    }
    return read_token_answer(sent->status, sent->body);
}

}  // namespace

void report_google_failure(shell::Shell& shell, const std::string& text) {
    (void)emit_sign_in_error(shell, text);
    diag_line("Google sign-in failed: " + text);
}

FormFields token_exchange_fields(std::string_view code, const OAuthClient& client,
                                 std::string_view verifier) {
    FormFields fields = {
        {"code", std::string(code)},
        {"client_id", client.client_id},
        {"code_verifier", std::string(verifier)},
        {"redirect_uri", client.redirect_uri},
        {"grant_type", "authorization_code"},
    };
    if (client.client_secret) {
        fields.emplace_back("client_secret", *client.client_secret);
    }
    return fields;
}

Expected<std::string, AuthError> read_token_answer(int status, std::string_view body) {
    // The body decides before the status: an error page from something in front of Google (HTML at 502,
    // say) is no refusal by Google, only an answer the program cannot read.
    auto value = read_json(body, DuplicateKeys::KeepLast);
    if (!value) {
        return make_unexpected(AuthError{Unreadable{}});
    }
    if (status >= 400) {
        const auto code = static_cast<std::uint16_t>(status);
        if (auto description = json_string(*value, "error_description")) {
            return make_unexpected(AuthError{Rejected{std::string(*description), code}});
        }
        return make_unexpected(
            AuthError{Rejected{fill_placeholder(kGoogleRejectedText, std::to_string(status)), code}});
    }
    auto id_token = json_string(*value, "id_token");
    if (!id_token) {
        return make_unexpected(AuthError{Unreadable{}});
    }
    return std::string(*id_token);
}

json idp_sign_in_body(std::string_view id_token) {
    // The token goes in as received: the identity service parses postBody itself, and Google's tokens use
    // only characters that need no escaping there.
    std::string post_body = "id_token=";
    post_body += id_token;
    post_body += "&providerId=google.com";
    return json{{"postBody", std::move(post_body)},
                {"requestUri", "http://localhost"},
                {"returnIdpCredential", true},
                {"returnSecureToken", true}};
}

Expected<void, std::string> complete_google_sign_in(shell::Shell& shell, const std::string& code,
                                                    const OAuthClient& client) {
    AccountState& state = account_state(shell);
    const auto pending = take_pending(state);
    if (!pending) {
        return make_unexpected(std::string(kNoPendingSignInText));
    }

    auto id_token = exchange_code(shell, state.client, code, client, pending->verifier);
    if (!id_token) {
        return make_unexpected(format_auth_error(id_token.error()));
    }

    const ApiClient api = new_api_client(state.client, service_endpoints(shell));
    auto answer = call_identity_api(api, kSignInWithIdpMethod, idp_sign_in_body(*id_token));
    if (!answer) {
        return make_unexpected(format_auth_error(answer.error()));
    }

    // Stored before the dashboard opens: a failed single sign-on leaves the user signed in for the next try.
    save_session(state, session_from_sign_in(std::move(*answer), ""));
    return open_dashboard(shell, std::nullopt);
}

void finish_loopback_sign_in(shell::Shell& shell, LoopbackOutcome outcome, OAuthClient client) {
    // A failed wait leaves the pending sign-in alone; the next start replaces it.
    if (auto* failed = std::get_if<LoopbackFailed>(&outcome)) {
        report_google_failure(shell, failed->text);
        return;
    }
    const auto& code = std::get<LoopbackCode>(outcome).code;
    if (auto completed = complete_google_sign_in(shell, code, client); !completed) {
        report_google_failure(shell, completed.error());
    }
}

void finish_redirect_sign_in(shell::Shell& shell, std::string code) {
    const OAuthClient client = redirect_oauth_client(google_config(shell));
    if (auto completed = complete_google_sign_in(shell, code, client); !completed) {
        report_google_failure(shell, completed.error());
    }
}

void finish_redirect_sign_in_error(shell::Shell& shell, std::string error) {
    // With no sign-in in progress nothing waits for this answer, and a link anyone can make has nothing to
    // say.
    if (!account_state(shell).pending_google_sign_in.get()) {
        return;
    }
    report_google_failure(shell, google_error_text(error));
}

}  // namespace zelo::account
