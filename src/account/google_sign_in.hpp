// The start of a Google sign-in: the OAuth clients, the authorization URL, and the page command that stores
// a fresh PKCE pair and sends the user's browser to Google. Any thread (the command runs where page calls
// arrive and does no network work).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "shell/command.hpp"
#include "shell/shell.hpp"

namespace zelo::account {

// What the code exchange must repeat of the authorization request.
struct OAuthClient {
    std::string client_id;
    std::string redirect_uri;
    std::optional<std::string> client_secret;  // the desktop client's only
};

// Google's hosts and this program's two OAuth clients. One value per program, which setup fills in from the
// deployment and registers with the shell; tests register their own first. Any thread.
struct GoogleConfig {
    std::string accounts_origin;  // serves kAuthorizationPath; no trailing "/"
    std::string token_origin;     // serves kTokenPath; no trailing "/"
    std::string desktop_client_id;
    std::string desktop_client_secret;
    std::string installed_client_id;
    std::string redirect_scheme;  // the reverse-domain form of installed_client_id
};

inline constexpr std::string_view kAuthorizationPath = "/o/oauth2/v2/auth";
inline constexpr std::string_view kTokenPath = "/token";
// Follows the redirect scheme in the installed-app client's redirect URI.
inline constexpr std::string_view kRedirectSchemePath = ":/oauth2redirect";
inline constexpr std::string_view kGoogleScope = "openid email profile";

// Registers the configuration with the shell; one registered before (a test's) stays.
void register_google_config(shell::Shell& shell, GoogleConfig config);
// The registered configuration; asking before setup registered it is a programming error that stops the
// caller.
const GoogleConfig& google_config(shell::Shell& shell);

// The desktop client with redirect URI "http://127.0.0.1:{port}".
OAuthClient loopback_oauth_client(const GoogleConfig& config, std::uint16_t port);
// The installed-app client with redirect URI "{redirect scheme}:/oauth2redirect" and no secret.
OAuthClient redirect_oauth_client(const GoogleConfig& config);

// {accounts_origin}/o/oauth2/v2/auth with client_id, redirect_uri, response_type, scope, code_challenge,
// code_challenge_method, prompt and (when given) state, form-encoded in that order.
Url google_auth_url(std::string_view accounts_origin, std::string_view client_id, std::string_view challenge,
                    std::string_view redirect_uri, std::optional<std::string_view> state);

// Whether some component of the path (either separator) is "WindowsApps" in any ASCII letter case.
bool has_windows_apps_component(std::string_view path);
// has_windows_apps_component of the running executable; an unreadable path counts as not packaged.
bool is_packaged_install(shell::Shell& shell);

// The page command: replies null once the browser was asked to show Google's page, else rejects with the
// failure's text. A packaged install waits for the answer on a loopback port (its own thread); any other
// install gets it back as a link on the redirect scheme.
void start_google_sign_in(shell::Shell& shell, shell::CommandCall& call);

}  // namespace zelo::account
