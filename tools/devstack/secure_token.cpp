/*
 * Answers the secure-token refresh. The route hands each POST to core.serve with answer_refresh as
 * its handler. That handler checks the API key and reads the two fields from either a form or a
 * JSON body. Inside core.update it then looks up the refresh token, checks the account and issues
 * new tokens. A refusal comes back as a code string in a variant and becomes a token-service
 * error; success becomes the service's snake_case answer.
 */
#include "devstack/secure_token.hpp"

#include <string>
#include <variant>

#include "base/form_urlencoded.hpp"
#include "base/json.hpp"
#include "devstack/replies.hpp"

namespace zelo::devstack {
namespace {

// Both fields are optional, so a missing member stays nullopt and refresh turns it into its own
// refusal code.
struct TokenRequest {
    std::optional<std::string> grant_type;
    std::optional<std::string> refresh_token;
};

// The real service takes the fields as a form or as a JSON object; anything else is not a request at all.
std::optional<TokenRequest> read_token_request(const httplib::Request& request) {
    const std::string media_type = media_type_of(request);
    TokenRequest fields;
    if (media_type == "application/json") {
        // With KeepLast, a key that appears twice takes its last value instead of making the body
        // unreadable.
        const auto body = read_json(request.body, DuplicateKeys::KeepLast);
        if (!body || !body->is_object())
            return std::nullopt;
        if (const auto grant_type = json_string(*body, "grant_type"))
            fields.grant_type = std::string(*grant_type);
        if (const auto refresh_token = json_string(*body, "refresh_token"))
            fields.refresh_token = std::string(*refresh_token);
        return fields;
    }
    if (media_type != "application/x-www-form-urlencoded")
        return std::nullopt;
    // A form body gets the same two fields, with an absent one left unset.
    fields.grant_type = query_value(request.body, "grant_type");
    fields.refresh_token = query_value(request.body, "refresh_token");
    return fields;
}

struct Refreshed {
    Account account;
    IssuedTokens tokens;
};

// The refusal code, or the account with its new tokens. The refresh token is rotated, but the one presented
// stays valid, as the real service's do until the user signs out everywhere.
std::variant<std::string, Refreshed> refresh(Data& data, const TokenRequest& fields) {
    // An unset optional compares unequal to "refresh_token", so a request with no grant_type also
    // gets INVALID_GRANT_TYPE.
    if (fields.grant_type != "refresh_token")
        return std::string("INVALID_GRANT_TYPE");
    // The order of the checks decides which code a request with several faults receives: grant
    // type, then token presence, then lookup, then the account's state.
    if (!fields.refresh_token || fields.refresh_token->empty())
        return std::string("MISSING_REFRESH_TOKEN");
    const auto known = data.refresh_tokens.find(*fields.refresh_token);
    if (known == data.refresh_tokens.end())
        return std::string("INVALID_REFRESH_TOKEN");
    // refresh_tokens maps each token to a uid. A token whose account no longer exists gives
    // USER_NOT_FOUND rather than INVALID_REFRESH_TOKEN.
    const AccountRecord* record = data.find_by_uid(known->second);
    if (record == nullptr)
        return std::string("USER_NOT_FOUND");
    if (record->account.disabled)
        return std::string("USER_DISABLED");
    // Refreshed holds the Account by value, so the answer below is built from this copy after
    // update returns.
    return Refreshed{record->account, data.issue_tokens(record->account)};
}

void answer_refresh(Core& core, const httplib::Request& request, httplib::Response& response) {
    // The key is checked before the body is read, so a bad key wins over a bad body.
    if (!has_api_key(request, core.web_api_key())) {
        reply_api_key_invalid(response);
        return;
    }
    const std::optional<TokenRequest> fields = read_token_request(request);
    if (!fields) {
        // A body that is unreadable, or of any other media type, is refused with the code
        // INVALID_ARGUMENT.
        reply_token_refusal(response, "INVALID_ARGUMENT");
        return;
    }
    auto outcome = core.update([&](Data& data) { return refresh(data, *fields); });
    if (const std::string* refusal = std::get_if<std::string>(&outcome)) {
        reply_token_refusal(response, *refusal);
        return;
    }
    const Refreshed& refreshed = std::get<Refreshed>(outcome);
    JsonValue answer;
    // The ID token is sent twice, as access_token and as id_token.
    answer["access_token"] = refreshed.tokens.id_token;
    // expires_in is sent as decimal text, not as a JSON number. For example, a lifetime count of
    // 3600 becomes "3600".
    answer["expires_in"] = std::to_string(refreshed.tokens.lifetime.count());
    answer["token_type"] = "Bearer";
    answer["refresh_token"] = refreshed.tokens.refresh_token;
    answer["id_token"] = refreshed.tokens.id_token;
    answer["user_id"] = refreshed.account.uid;
    answer["project_id"] = kProjectId;
    reply_json(response, 200, answer);
}

}  // namespace

void add_secure_token_routes(Listener& listener, Core& core) {
    listener.server().Post(
        "/v1/token", [&listener, &core](const httplib::Request& request, httplib::Response& response) {
            // kRefresh identifies this endpoint to core.serve; the inner handler receives the
            // request and response it is given.
            core.serve(kRefresh, listener, request, response,
                       [&core](const httplib::Request& own_request, httplib::Response& own) {
                           answer_refresh(core, own_request, own);
                       });
        });
}

}  // namespace zelo::devstack
