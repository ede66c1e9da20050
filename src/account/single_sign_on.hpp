// Single sign-on: shows the dashboard in the main window already signed in, through a custom token that the
// service's token-minting function issues for the session. Blocking; runs inside tasks on worker threads
// (window work is carried out on the main thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/auth_error.hpp"
#include "base/expected.hpp"
#include "base/url.hpp"
#include "shell/shell.hpp"

namespace zelo::account {

inline constexpr std::string_view kMintFunction = "mintWebSSOToken";
inline constexpr std::string_view kAuthTokenKey = "zelo_auth_token";
// Whole-request limit of the token-minting call.
inline constexpr long kMintTimeoutSeconds = 30;

// Reads the token-minting function's answer: the custom token, or why there is none.
Expected<std::string, AuthError> read_mint_answer(int status, std::string_view body);

// The URL the dashboard opens at: the target, else the last page when it parses; when that is not on the
// dashboard's own origin (scheme, host and port), or there is none, {dashboard}/dashboard.
Url choose_dashboard_url(const std::optional<Url>& target, const std::optional<std::string>& last_page,
                         std::string_view dashboard_origin);

// Appends zelo_auth_token=token after the existing query pairs; the fragment stays last.
std::string url_with_auth_token(Url url, std::string_view token);

// Refreshes the session when needed, mints a token, and navigates (creating it if needed) and shows "main".
// A sign-out or another sign-in that lands meanwhile wins: nothing of the replaced session is kept or shown.
// The error is the text the caller shows or logs; it never holds a token. Tests shorten the mint limit.
Expected<void, std::string> open_dashboard(shell::Shell& shell, std::optional<Url> target,
                                           long mint_timeout_seconds = kMintTimeoutSeconds);

}  // namespace zelo::account
