#include "devstack/identity_toolkit.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "base/form_urlencoded.hpp"
#include "base/json.hpp"
#include "devstack/replies.hpp"

namespace zelo::devstack {
namespace {

// sign_in returns this refusal before it compares the password, so once an account is locked even
// the right password gets it.
constexpr const char* kTooManyAttempts =
    "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled due to many failed "
    "login attempts. You can immediately restore it by resetting your password or you can try again later.";

// Carries a successful sign-in out of core.update: the account by value and the tokens
// issue_tokens made for it.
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
    // The check uses >= and runs before the password comparison. Were the limit 3, wrong passwords
    // one to three would get INVALID_PASSWORD and raise the count to 3, and the fourth attempt,
    // right or wrong, would get this refusal.
    if (record->failed_sign_ins >= kMaxFailedSignIns)
        return std::string(kTooManyAttempts);
    if (record->account.password != password) {
        // Only a wrong password raises the count; unknown emails and locked accounts leave it
        // unchanged.
        ++record->failed_sign_ins;
        return std::string(protected_emails ? "INVALID_LOGIN_CREDENTIALS" : "INVALID_PASSWORD");
    }
    // This is reached only with the right password, and the failure count is not cleared on this
    // path.
    if (record->account.disabled)
        return std::string("USER_DISABLED");
    // Only a successful sign-in clears the count.
    record->failed_sign_ins = 0;
    return SignedIn{record->account, data.issue_tokens(record->account)};
}

// Refusals come in a fixed order: API key, then email, then password. A body with neither field
// therefore gets INVALID_EMAIL.
void answer_sign_in(Core& core, const httplib::Request& request, httplib::Response& response) {
    if (!has_api_key(request, core.web_api_key())) {
        reply_api_key_invalid(response);
        return;
    }
    const auto body = read_json(request.body, DuplicateKeys::KeepLast);
    // An unparsable body yields no email and is refused as INVALID_EMAIL. Past that check the body
    // is known to hold a value, which is why the password read below can dereference it.
    const std::optional<std::string_view> email = body ? json_string(*body, "email") : std::nullopt;
    if (!email || !is_plausible_email(*email)) {
        reply_identity_refusal(response, "INVALID_EMAIL");
        return;
    }
    const std::optional<std::string_view> password = json_string(*body, "password");
    // An empty password is refused here and never reaches sign_in, so it never counts as a failed
    // attempt.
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
    // expiresIn is sent as a JSON string holding the lifetime's count, not as a number.
    answer["expiresIn"] = std::to_string(signed_in.tokens.lifetime.count());
    reply_json(response, 200, answer);
}

constexpr const char* kUnverifiedIdToken = "INVALID_IDP_RESPONSE : Unable to verify the ID Token signature.";

struct SignedInWithIdp {
    SignedIn signed_in;
    IssuedGoogleIdToken google;
    bool new_user = false;
};

// The refusal code, or the account of the Google ID token's email with new tokens; an email no account has
// gets a new account without a password, as a first sign-in with Google makes one.
std::variant<std::string, SignedInWithIdp> sign_in_with_idp(Data& data, std::string_view id_token) {
    // Only tokens recorded in data.google_id_tokens are accepted. An unknown token and an expired
    // one get the same refusal, and a token counts as expired once now equals its expiry.
    const auto issued = data.google_id_tokens.find(id_token);
    if (issued == data.google_id_tokens.end() || data.now() >= issued->second.expires)
        return std::string(kUnverifiedIdToken);
    SignedInWithIdp outcome;
    outcome.google = issued->second;
    AccountRecord* record = data.find_by_email(outcome.google.email);
    if (record == nullptr) {
        // add_account returns the new uid, which is looked up again to reach the stored record the
        // tokens are issued for.
        const std::string uid = data.add_account(Account{{}, outcome.google.email, {}, false});
        record = data.find_by_uid(uid);
        outcome.new_user = true;
    }
    // This runs after any new account has been added, and it returns before any token is issued.
    if (record->account.disabled)
        return std::string("USER_DISABLED");
    outcome.signed_in = SignedIn{record->account, data.issue_tokens(record->account)};
    return outcome;
}

// The Google ID token and the provider from the form-encoded postBody; both empty when absent.
std::pair<std::string, std::string> read_post_body(std::string_view post_body) {
    std::pair<std::string, std::string> read;
    // The first non-empty value of each key wins and other keys are ignored. For example,
    // "id_token=&id_token=t" yields t, and "providerId=a&providerId=b" yields a.
    for (FormPair& pair : parse_form_urlencoded(post_body)) {
        if (pair.first == "id_token" && read.first.empty())
            read.first = std::move(pair.second);
        else if (pair.first == "providerId" && read.second.empty())
            read.second = std::move(pair.second);
    }
    return read;
}

void answer_sign_in_with_idp(Core& core, const httplib::Request& request, httplib::Response& response) {
    if (!has_api_key(request, core.web_api_key())) {
        reply_api_key_invalid(response);
        return;
    }
    const auto body = read_json(request.body, DuplicateKeys::KeepLast);
    const std::optional<std::string_view> request_uri =
        body ? json_string(*body, "requestUri") : std::nullopt;
    // requestUri only has to be present and non-empty; its value is not used any further here.
    if (!request_uri || request_uri->empty()) {
        reply_identity_refusal(response, "MISSING_REQUEST_URI");
        return;
    }
    // A missing postBody reads as empty, which leaves the provider empty and ends in
    // INVALID_PROVIDER_ID. The token itself is checked only inside sign_in_with_idp.
    const auto [id_token, provider] = read_post_body(json_string(*body, "postBody").value_or(""));
    if (provider != "google.com") {
        reply_identity_refusal(response, "INVALID_PROVIDER_ID : Provider Id is not supported.");
        return;
    }
    // The init-capture gives the lambda its own reference to the structured binding id_token.
    auto outcome = core.update([&, &token = id_token](Data& data) { return sign_in_with_idp(data, token); });
    if (const std::string* refusal = std::get_if<std::string>(&outcome)) {
        reply_identity_refusal(response, *refusal);
        return;
    }
    const SignedInWithIdp& signed_in = std::get<SignedInWithIdp>(outcome);
    const nlohmann::json* return_credential = json_object_member(*body, "returnIdpCredential");
    JsonValue answer;
    answer["kind"] = "identitytoolkit#VerifyAssertionResponse";
    // federatedId joins the Google accounts prefix with the token's subject.
    answer["federatedId"] = "https://accounts.google.com/" + signed_in.google.subject;
    answer["providerId"] = "google.com";
    answer["email"] = signed_in.signed_in.account.email;
    answer["emailVerified"] = true;
    answer["localId"] = signed_in.signed_in.account.uid;
    answer["idToken"] = signed_in.signed_in.tokens.id_token;
    answer["refreshToken"] = signed_in.signed_in.tokens.refresh_token;
    answer["expiresIn"] = std::to_string(signed_in.signed_in.tokens.lifetime.count());
    // Only a JSON true echoes the Google ID token back as oauthIdToken; the string "true" or an
    // absent member does not.
    if (return_credential != nullptr && return_credential->is_boolean() && return_credential->get<bool>())
        answer["oauthIdToken"] = id_token;
    // The real service says so only for the sign-in that made the account.
    if (signed_in.new_user)
        answer["isNewUser"] = true;
    reply_json(response, 200, answer);
}

// Rejects space, control bytes, DEL and '@'. Bytes from 0x80 up pass, so UTF-8 text is allowed.
// Keeping '@' out of both parts means an address holds exactly one '@'.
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

// Each route hands its request to core.serve under its own constant, with the answering function
// as the last argument. listener and core are captured by reference, so both must outlive the
// server's routes.
void add_identity_toolkit_routes(Listener& listener, Core& core) {
    listener.server().Post("/v1/accounts:signInWithPassword",
                           [&listener, &core](const httplib::Request& request, httplib::Response& response) {
                               core.serve(
                                   kSignInWithPassword, listener, request, response,
                                   [&core](const httplib::Request& own_request, httplib::Response& own) {
                                       answer_sign_in(core, own_request, own);
                                   });
                           });
    listener.server().Post("/v1/accounts:signInWithIdp", [&listener, &core](const httplib::Request& request,
                                                                            httplib::Response& response) {
        core.serve(kSignInWithIdp, listener, request, response,
                   [&core](const httplib::Request& own_request, httplib::Response& own) {
                       answer_sign_in_with_idp(core, own_request, own);
                   });
    });
}

}  // namespace zelo::devstack
