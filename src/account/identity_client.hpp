// The identity service's REST client: the sign-in call every sign-in method makes, the reading of its
// answers, the token refresh, and the clock that all expiry arithmetic uses. Blocking; called from tasks on
// worker threads. No shared state besides the HTTP client, which is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/auth_error.hpp"
#include "account/endpoints.hpp"
#include "account/session.hpp"
#include "base/expected.hpp"
#include "net/http_client.hpp"

namespace zelo::account {

// The web API key and the shared HTTP client, made afresh by each operation.
struct ApiClient {
    std::string api_key;
    std::shared_ptr<HttpClient> client;
    std::string identity_toolkit_origin;
    std::string secure_token_origin;
};

ApiClient new_api_client(std::shared_ptr<HttpClient> client, const ServiceEndpoints& endpoints);

// A successful identity-toolkit answer. Optional members read as "" when absent.
struct SignInResponse {
    std::string local_id;
    std::string email;
    std::string id_token;
    std::string refresh_token;
    std::string expires_in;
};

// A successful secure-token answer.
struct RefreshResponse {
    std::string user_id;
    std::string id_token;
    std::string refresh_token;
    std::string expires_in;
};

// Strict readers: one JSON object (or an array of the values in field order) and nothing else around it but
// white space; a missing required key, a repeated key or a non-string value of a known key gives nothing.
std::optional<SignInResponse> read_sign_in_response(std::string_view body);
std::optional<RefreshResponse> read_refresh_response(std::string_view body);

// Seconds since 1970 from the system clock, 0 before it.
std::uint64_t now_unix_secs();
using UnixClock = std::function<std::uint64_t()>;

// now + the unsigned decimal `expires_in` ("+" allowed once), or now + 3600 when it gives no number.
std::uint64_t expiry_from_expires_in(std::string_view expires_in, std::uint64_t now);

// POST {identity_toolkit_origin}/v1/{method}?key={api_key} with the canonical JSON body.
Expected<SignInResponse, AuthError> call_identity_api(const ApiClient& api, std::string_view method,
                                                      const nlohmann::json& body);

Session session_from_sign_in(SignInResponse response, std::string_view typed_email,
                             std::uint64_t now = now_unix_secs());

// The session unchanged while it expires more than 60 seconds after `clock()`, else a refreshed one from
// the secure-token service. The given session is never changed.
Expected<Session, AuthError> refresh_session(const ApiClient& api, const Session& session,
                                             const UnixClock& clock = now_unix_secs);

}  // namespace zelo::account
