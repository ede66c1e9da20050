#include "account/password_sign_in.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/account_state.hpp"
#include "account/endpoints.hpp"
#include "account/identity_client.hpp"
#include "account/session_store.hpp"
#include "account/single_sign_on.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"

namespace zelo::account {
namespace {

using nlohmann::json;

// The steps after the arguments were read; the error is the text the page's call is rejected with.
Expected<void, std::string> sign_in(shell::Shell& shell, std::string_view typed_email,
                                    const std::string& password) {
    AccountState& state = account_state(shell);
    const ApiClient api = new_api_client(state.client, service_endpoints(shell));

    // Only the email is trimmed: spaces can be part of a password. Empty values go out as they are and the
    // service answers for them.
    const std::string email(trim_unicode_whitespace(typed_email));
    const json body = {{"email", email}, {"password", password}, {"returnSecureToken", true}};
    auto answer = call_identity_api(api, kPasswordSignInMethod, body);
    if (!answer) {
        return make_unexpected(format_auth_error(answer.error()));
    }

    // A store failure is reported by save_session itself; the user is signed in for this run regardless.
    save_session(state, session_from_sign_in(std::move(*answer), email));
    // When single sign-on fails the session stays: the next start (or the next link) opens the dashboard.
    return open_dashboard(shell, std::nullopt);
}

}  // namespace

void sign_in_with_password(shell::Shell& shell, shell::CommandCall call) {
    // The shell's own wording for a bad argument, naming the key and the command; email first.
    auto email = shell::required_string_arg(call, "email");
    if (!email) {
        call.reply.reject(std::move(email.error()));
        return;
    }
    auto password = shell::required_string_arg(call, "password");
    if (!password) {
        call.reply.reject(std::move(password.error()));
        return;
    }
    auto signed_in = sign_in(shell, *email, *password);
    if (!signed_in) {
        call.reply.reject(std::move(signed_in.error()));
        return;
    }
    call.reply.resolve(nullptr);
}

}  // namespace zelo::account
