// The navigation policy of every web view: which URLs stay inside the program, which go to the system's
// default handler, and the recording of the current and last page. Main thread (on_navigation); the URL tests
// are pure and may run on any thread.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/navigation.hpp is private to the app layer"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

struct AppState;

// What the policy compares URLs with; the deployment gives the program's own values.
struct AppUrlRules {
    std::string local_scheme;              // the shell's scheme for the program's pages
    std::string local_host;                // the host under which the shell serves them (lower case)
    std::vector<std::string> app_domains;  // the service's domains (lower case)
};

// The rules of the deployment this build is for.
const AppUrlRules& app_url_rules();

enum class NavigationClass { Stay, Outside };

bool is_app_url(const AppUrlRules& rules, const Url& url);
bool is_http_url(const Url& url);
bool is_checkout_url(const AppUrlRules& rules, const Url& url);
NavigationClass classify_navigation(const AppUrlRules& rules, const Url& url);

// Whether the system may be asked to open the URL: web, mail and phone links and the program's own link
// schemes (OWN_SCHEMES, lower case). Any other scheme would start whatever the desktop has registered for it.
bool may_open_outside(const Url& url, const std::vector<std::string>& own_schemes);

// Lets the web view go ahead (true) after recording the navigation, or keeps it where it is (false), handing
// the URL to the system when may_open_outside allows it and dropping it silently otherwise.
bool on_navigation(shell::Shell& shell, const Url& url);

// The current page, and for a dashboard page the last page and the settings file.
void record_navigation(const AppUrlRules& rules, AppState& state, const Url& url);

// A navigation that turned into a download leaves the page as it was, so the current and last page (and the
// settings file) go back to what they were before it; otherwise a restart would reopen the download instead
// of the page. Only the latest recorded navigation is taken back, and only while it is still the one
// recorded; the fragment is not compared.
void undo_download_navigation(AppState& state, const Url& url);

// The next query pair whose decoded key is not a sign-on key ("zelo_auth_token", "zelo_auth_phone"), taken
// from the undecoded rest of a query and moving it on; nothing at the end.
std::optional<std::pair<std::string, std::string>> next_kept_query_pair(std::string_view& rest);

// Hands the URL to the system's default handler; a failure is written to standard error.
void open_external(shell::Shell& shell, const Url& url);

// open_external when may_open_outside allows the URL; otherwise it is dropped silently.
void open_outside(shell::Shell& shell, const Url& url);

}  // namespace zelo::app
