// How account operations fail, and the texts users read for it: identity-service codes, the offline and
// insecure-connection messages, and the sign-in error event. Pure functions (emit_sign_in_error aside);
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "net/http_client.hpp"
#include "shell/shell.hpp"

namespace zelo::account {

struct Rejected {
    std::string message;   // the user message
    std::uint16_t status;  // HTTP status of the refusal
};
struct Unreadable {};
struct Failed {
    std::string message;
};

using AuthError = std::variant<Rejected, Unreadable, Failed>;

inline constexpr std::string_view kUnreadableAnswerText = "Zelo got an answer it could not read. Try again.";
inline constexpr std::string_view kOfflineText = "You're offline, or Zelo can't reach the sign-in service.";
inline constexpr std::string_view kInsecureText = "Zelo can't reach the sign-in service securely.";
inline constexpr std::string_view kRedirectedText =
    "The sign-in service pointed Zelo to another address, so Zelo stopped to keep your details safe.";
inline constexpr std::string_view kSignInErrorEvent = "zelo://sign-in-error";

// The text the user reads.
std::string format_auth_error(const AuthError& error);

// The identity service's code in a refusal body {"error":{"message":"CODE"}}, or nothing.
std::optional<std::string> identity_error_code(std::string_view body);

// The user message for a code: cut at the first ":", trimmed of Unicode white space, looked up.
std::string identity_error_message(std::string_view code);

// Connection and time-out failures read as the offline message, a connection that could not be secured as
// kInsecureText, a refused redirect as kRedirectedText, anything else as the client's own text.
AuthError auth_error_from_network(HttpError error);

// Emits "zelo://sign-in-error" with the text as a JSON string to pages, then to in-process listeners.
Expected<void, shell::ShellError> emit_sign_in_error(shell::Shell& shell, std::string text);

}  // namespace zelo::account
