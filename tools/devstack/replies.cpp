#include "devstack/replies.hpp"

#include <string>

namespace zelo::devstack {

void reply_json(httplib::Response& response, int status, const JsonValue& body) {
    response.status = status;
    // The dump arguments give compact output with no indentation and keep non-ASCII as UTF-8
    // rather than escaping it. With error_handler_t::replace, invalid UTF-8 becomes U+FFFD instead
    // of throwing in the middle of a reply.
    response.set_content(body.dump(-1, ' ', false, JsonValue::error_handler_t::replace),
                         "application/json; charset=UTF-8");
}

void reply_api_key_invalid(httplib::Response& response) {
    // The same text goes into both the outer error message and the single detail entry.
    const std::string message = "API key not valid. Please pass a valid API key.";
    JsonValue detail;
    detail["message"] = message;
    detail["domain"] = "global";
    detail["reason"] = "badRequest";
    JsonValue error;
    error["code"] = 400;
    error["message"] = message;
    error["errors"] = JsonValue::array({detail});
    error["status"] = "INVALID_ARGUMENT";
    // The whole error sits under one top-level "error" member, as in Google API error objects.
    reply_json(response, 400, JsonValue{{"error", error}});
}

void reply_identity_refusal(httplib::Response& response, std::string_view code) {
    JsonValue detail;
    detail["message"] = code;
    detail["domain"] = "global";
    detail["reason"] = "invalid";
    JsonValue error;
    error["code"] = 400;
    error["message"] = code;
    error["errors"] = JsonValue::array({detail});
    // Unlike the API-key refusal, this shape carries no "status" member.
    reply_json(response, 400, JsonValue{{"error", error}});
}

void reply_token_refusal(httplib::Response& response, std::string_view code) {
    JsonValue error;
    error["code"] = 400;
    error["message"] = code;
    error["status"] = "INVALID_ARGUMENT";
    reply_json(response, 400, JsonValue{{"error", error}});
}

void reply_oauth_json(httplib::Response& response, int status, const JsonValue& body) {
    response.status = status;
    // Tokens and codes must not outlive the answer in any cache (RFC 6749 §5.1).
    response.set_header("Cache-Control", "no-store");
    response.set_header("Pragma", "no-cache");
    // The charset is lowercase here but uppercase in reply_json; each matches the service it
    // stands in for.
    response.set_content(body.dump(-1, ' ', false, JsonValue::error_handler_t::replace),
                         "application/json; charset=utf-8");
}

void reply_oauth_error(httplib::Response& response, int status, std::string_view error,
                       std::string_view description) {
    JsonValue body;
    body["error"] = error;
    body["error_description"] = description;
    reply_oauth_json(response, status, body);
}

void reply_callable_error(httplib::Response& response, int http_status, std::string_view message,
                          std::string_view status) {
    JsonValue error;
    error["message"] = message;
    error["status"] = status;
    reply_json(response, http_status, JsonValue{{"error", error}});
}

}  // namespace zelo::devstack
