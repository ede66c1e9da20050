#include "account/auth_error.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace zelo::account {
namespace {

struct CodeMessage {
    std::string_view code;
    std::string_view message;
};

constexpr std::string_view kMismatch = "That email and password don't match.";
constexpr std::string_view kSessionEnded = "Your session ended. Sign in again.";

// The codes of the sign-in methods and of the token refresh, compared exactly (case matters).
constexpr std::array<CodeMessage, 11> kIdentityMessages = {{
    {"INVALID_EMAIL", kMismatch},
    {"EMAIL_NOT_FOUND", kMismatch},
    {"INVALID_PASSWORD", kMismatch},
    {"INVALID_LOGIN_CREDENTIALS", kMismatch},
    {"USER_DISABLED", "This account has been disabled."},
    {"MISSING_EMAIL", "Enter your email."},
    {"MISSING_PASSWORD", "Enter your password."},
    {"TOKEN_EXPIRED", kSessionEnded},
    {"USER_NOT_FOUND", kSessionEnded},
    {"INVALID_REFRESH_TOKEN", kSessionEnded},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many tries. Wait a few minutes, then try again."},
}};

}  // namespace

std::string format_auth_error(const AuthError& error) {
    return std::visit(
        [](const auto& value) -> std::string {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, Unreadable>) {
                return std::string(kUnreadableAnswerText);
            } else {
                return value.message;
            }
        },
        error);
}

std::optional<std::string> identity_error_code(std::string_view body) {
    // A repeated key keeps its last value, as a generic JSON value would; only the shape below matters.
    auto value = read_json(body, DuplicateKeys::KeepLast);
    if (!value) {
        return std::nullopt;
    }
    const nlohmann::json* error = json_object_member(*value, "error");
    if (error == nullptr) {
        return std::nullopt;
    }
    auto message = json_string(*error, "message");
    if (!message) {
        return std::nullopt;
    }
    return std::string(*message);
}

std::string identity_error_message(std::string_view code) {
    // The service may add an explanation after the code: "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this ...".
    const std::string_view bare = trim_unicode_whitespace(code.substr(0, code.find(':')));
    for (const auto& entry : kIdentityMessages) {
        if (entry.code == bare) {
            return std::string(entry.message);
        }
    }
    return "Sign-in failed (" + std::string(bare) + ").";
}

AuthError auth_error_from_network(HttpError error) {
    if (error.is_connect_failure() || error.is_timeout()) {
        return Failed{std::string(kOfflineText)};
    }
    // The machine is online: telling the user so keeps them from chasing a network fault that is not there.
    if (error.is_tls_failure()) {
        return Failed{std::string(kInsecureText)};
    }
    if (error.kind == HttpErrorKind::Redirect) {
        return Failed{std::string(kRedirectedText)};
    }
    return Failed{std::move(error.text)};
}

Expected<void, shell::ShellError> emit_sign_in_error(shell::Shell& shell, std::string text) {
    return shell.emit(std::string(kSignInErrorEvent), nlohmann::json(std::move(text)));
}

}  // namespace zelo::account
