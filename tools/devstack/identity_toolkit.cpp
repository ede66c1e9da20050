#include "devstack/identity_toolkit.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "devstack/replies.hpp"

namespace zelo::devstack {
namespace {

constexpr const char* kTooManyAttempts =
    "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled due to many failed "
    "login attempts. You can immediately restore it by resetting your password or you can try again later.";

struct SignedIn {
    Account account;
    IssuedTokens tokens;
};

// The refusal code, or the account with its new tokens. Order as the real service: a locked account refuses
// even the right password, and a disabled one is only revealed to whoever knows the password.
std::variant<std::string, SignedIn> sign_in(Data& data, std::string_view email, std::string_view password) {
    AccountRecord* record = data.find_by_email(email);
    const bool protected_emails = data.email_enumeration == EmailEnumeration::Protected;
    if (record == nullptr)
        return std::string(protected_emails ? "INVALID_LOGIN_CREDENTIALS" : "EMAIL_NOT_FOUND");
    if (record->failed_sign_ins >= kMaxFailedSignIns)
        return std::string(kTooManyAttempts);
    if (record->account.password != password) {
        ++record->failed_sign_ins;
        return std::string(protected_emails ? "INVALID_LOGIN_CREDENTIALS" : "INVALID_PASSWORD");
    }
    if (record->account.disabled)
        return std::string("USER_DISABLED");
    record->failed_sign_ins = 0;
    return SignedIn{record->account, data.issue_tokens(record->account)};
}

void answer_sign_in(Core& core, const httplib::Request& request, httplib::Response& response) {
    if (!has_api_key(request, core.web_api_key())) {
        reply_api_key_invalid(response);
        return;
    }
    const auto body = read_json(request.body, DuplicateKeys::KeepLast);
    const std::optional<std::string_view> email = body ? json_string(*body, "email") : std::nullopt;
    if (!email || !is_plausible_email(*email)) {
        reply_identity_refusal(response, "INVALID_EMAIL");
        return;
    }
    const std::optional<std::string_view> password = json_string(*body, "password");
    if (!password || password->empty()) {
        reply_identity_refusal(response, "MISSING_PASSWORD");
        return;
    }

    // A sign-in changes what the state file keeps either way: new tokens, or a failed attempt counted.
    auto outcome = core.update([&](Data& data) { return sign_in(data, *email, *password); });
    if (const std::string* refusal = std::get_if<std::string>(&outcome)) {
        reply_identity_refusal(response, *refusal);
        return;
    }
    const SignedIn& signed_in = std::get<SignedIn>(outcome);
    JsonValue answer;
    answer["kind"] = "identitytoolkit#VerifyPasswordResponse";
    answer["localId"] = signed_in.account.uid;
    answer["email"] = signed_in.account.email;
    answer["displayName"] = "";
    answer["idToken"] = signed_in.tokens.id_token;
    answer["registered"] = true;
    answer["refreshToken"] = signed_in.tokens.refresh_token;
    answer["expiresIn"] = std::to_string(signed_in.tokens.lifetime.count());
    reply_json(response, 200, answer);
}

bool is_email_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f && c != '@';
}

}  // namespace

bool is_plausible_email(std::string_view text) {
    const size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0)
        return false;
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    if (!std::all_of(local.begin(), local.end(), is_email_byte) ||
        !std::all_of(domain.begin(), domain.end(), is_email_byte)) {
        return false;
    }
    // Every label of the domain non-empty: no leading, trailing or doubled dot.
    return !domain.empty() && domain.front() != '.' && domain.back() != '.' &&
           domain.find("..") == std::string_view::npos;
}

void add_identity_toolkit_routes(Listener& listener, Core& core) {
    listener.server().Post("/v1/accounts:signInWithPassword",
                           [&listener, &core](const httplib::Request& request, httplib::Response& response) {
                               core.serve(
                                   kSignInWithPassword, listener, request, response,
                                   [&core](const httplib::Request& own_request, httplib::Response& own) {
                                       answer_sign_in(core, own_request, own);
                                   });
                           });
}

}  // namespace zelo::devstack
