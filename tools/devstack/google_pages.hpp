// The HTML pages of Google's stand-in: its account chooser and its error page, in the program's own look
// (cream page, one white card, the gold button, system fonts). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelo::devstack {

// Where the chooser's forms post.
inline constexpr std::string_view kChoosePath = "/o/oauth2/v2/auth/choose";

// "Choose an account" "to continue to Zelo": one button per email, a field for another address and "Cancel",
// every form carrying `request_id` and nothing else of the request.
std::string account_chooser_page(std::string_view request_id, const std::vector<std::string>& emails);

// "Error STATUS: ERROR" with one line saying why, as Google shows a request it will not answer.
std::string google_error_page(int status, std::string_view error, std::string_view why);

}  // namespace zelo::devstack
