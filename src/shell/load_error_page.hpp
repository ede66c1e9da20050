// The page a web view shows in place of a page that could not be loaded: what failed, in the sign-in page's
// look, with a way to try again. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelo::shell {

// HTML naming the host of FAILED_URL (the whole URL when it has none) and the engine's ERROR_TEXT, both
// escaped. Its "Try again" button reloads the document, which the backend shows under the failed URL, so
// that the reload is a new attempt at that URL.
std::string load_error_page(std::string_view failed_url, std::string_view error_text);

}  // namespace zelo::shell
