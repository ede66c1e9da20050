#include "devstack/functions.hpp"

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "devstack/replies.hpp"
#include "devstack/tokens.hpp"

namespace zelo::devstack {
namespace {

// The protocol's request: JSON with a "data" member (the program sends {"data":{}}).
bool is_callable_request(const httplib::Request& request) {
    if (media_type_of(request) != "application/json")
        return false;
    const auto body = read_json(request.body, DuplicateKeys::KeepLast);
    return body && json_object_member(*body, "data") != nullptr;
}

// A custom token bound to the ID token's user, or nullopt when the ID token is unknown or expired.
std::optional<std::string> mint(Data& data, std::string_view id_token) {
    const std::optional<std::string> uid = data.uid_of_id_token(id_token);
    if (!uid)
        return std::nullopt;
    std::string custom_token = new_custom_token(*uid);
    data.custom_tokens[custom_token] = IssuedCustomToken{*uid, data.now() + kCustomTokenLifetime};
    return custom_token;
}

void answer_mint(Core& core, const httplib::Request& request, httplib::Response& response) {
    // The functions framework checks the request's form before it looks at who sent it.
    if (!is_callable_request(request)) {
        reply_callable_error(response, 400, "Bad Request", "INVALID_ARGUMENT");
        return;
    }
    const std::optional<std::string> id_token = bearer_token(request);
    const std::optional<std::string> custom_token =
        id_token ? core.data().with([&](Data& data) { return mint(data, *id_token); }) : std::nullopt;
    if (!custom_token) {
        reply_callable_error(response, 401, "Unauthenticated", "UNAUTHENTICATED");
        return;
    }
    JsonValue result;
    result["customToken"] = *custom_token;
    reply_json(response, 200, JsonValue{{"result", result}});
}

}  // namespace

void add_functions_routes(Listener& listener, Core& core) {
    listener.server().Post(
        "/mintWebSSOToken", [&listener, &core](const httplib::Request& request, httplib::Response& response) {
            core.serve(kMint, listener, request, response,
                       [&core](const httplib::Request& own_request, httplib::Response& own) {
                           answer_mint(core, own_request, own);
                       });
        });
}

}  // namespace zelo::devstack
