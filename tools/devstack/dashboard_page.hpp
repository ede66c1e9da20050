// The dashboard web app's one page: shows its path and who is signed in, trading a zelo_auth_token from the
// address for a session first. Self-contained (inline style and script). Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelo::devstack {

// The page for `path` (as requested, before any "?"), HTML-escaped into the page.
std::string dashboard_page(std::string_view path);

}  // namespace zelo::devstack
