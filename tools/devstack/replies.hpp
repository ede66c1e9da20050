// The JSON answers the stand-ins share, in the real services' error shapes (Google API error objects for the
// identity and token services, the callable-function protocol's errors). Pure functions; any thread.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace zelo::devstack {

// Members in the order written, as the real services send them.
using JsonValue = nlohmann::ordered_json;

// Sets status, body (invalid UTF-8 replaced) and Content-Type "application/json; charset=UTF-8".
void reply_json(httplib::Response& response, int status, const JsonValue& body);

// 400 "API key not valid. Please pass a valid API key." with status INVALID_ARGUMENT.
void reply_api_key_invalid(httplib::Response& response);

// 400 {"error":{"code":400,"message":CODE,"errors":[{"message":CODE,"domain":"global","reason":"invalid"}]}}:
// how the identity toolkit refuses a sign-in.
void reply_identity_refusal(httplib::Response& response, std::string_view code);

// 400 {"error":{"code":400,"message":CODE,"status":"INVALID_ARGUMENT"}}: how the secure-token service
// refuses.
void reply_token_refusal(httplib::Response& response, std::string_view code);

// Google's OAuth endpoints: Content-Type "application/json; charset=utf-8", never stored by a cache.
void reply_oauth_json(httplib::Response& response, int status, const JsonValue& body);

// {"error":ERROR,"error_description":DESCRIPTION} (RFC 6749 §5.2), as Google's token endpoint refuses.
void reply_oauth_error(httplib::Response& response, int status, std::string_view error,
                       std::string_view description);

// {"error":{"message":MESSAGE,"status":STATUS}}: the callable-function protocol's error.
void reply_callable_error(httplib::Response& response, int http_status, std::string_view message,
                          std::string_view status);

}  // namespace zelo::devstack
