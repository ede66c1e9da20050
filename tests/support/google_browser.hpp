// What a browser does in a Google sign-in, for tests: it follows the authorization URL the program opened to
// Google's stand-in, answers its account chooser, and reads where Google sends it back; then, for a loopback
// redirect, it fetches that page from the program. Blocking; any thread; no state.
#pragma once

#include <optional>
#include <string>

#include "base/expected.hpp"

namespace zelo::test {

// The chooser's answer: an account's email, or nothing to cancel.
using GoogleChoice = std::optional<std::string>;

// The Location Google's stand-in redirects the browser to after CHOICE (the redirect URI with code and state,
// or with an error); the error says what went wrong on the way.
Expected<std::string, std::string> answer_google_chooser(const std::string& authorization_url,
                                                         const GoogleChoice& choice);

// Every byte a plain GET of an http URL on 127.0.0.1 gets back, head included, until the server closes.
Expected<std::string, std::string> fetch_raw(const std::string& url);

}  // namespace zelo::test
