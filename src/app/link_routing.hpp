// Link classification: sorts the URLs handed to the program (launch links, later links for its schemes) into
// an OAuth code, a settings request, dashboard pages to open and links it does not take. Pure; any thread.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/link_routing.hpp is private to the app layer"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/navigation.hpp"
#include "base/url.hpp"

namespace zelo::app {

// Which of the dashboard's settings pages a settings link asks for.
enum class SettingsTarget { Connections, Advanced };

struct RoutedLinks {
    std::vector<Url> open;     // dashboard pages, in arrival order
    std::vector<Url> ignored;  // links no rule took, unchanged, in arrival order
    std::optional<std::string> code;
    std::optional<SettingsTarget> settings;
    // The "error" of a redirect link without a code, when it is an OAuth error code: Google's answer when the
    // user cancelled there or the sign-in failed, so the sign-in page waiting for it can say so.
    std::optional<std::string> google_error;
};

// What the rules compare links with; the deployment gives the program's own values.
struct LinkRules {
    std::string dashboard_origin;  // without a trailing "/"
    std::string redirect_scheme;   // the OAuth redirect scheme
    AppUrlRules app_urls;
};

// The rules of the deployment this build is for.
const LinkRules& link_rules();

// The first matching rule decides for each link: a redirect link with a code or an error, a settings link, an
// https link on an app host, a "zeloai" link rebuilt on the dashboard origin; anything else is ignored.
RoutedLinks route_links(const LinkRules& rules, const std::vector<Url>& links);

// A link on the program's own scheme whose host is exactly "app".
bool is_app_link(const Url& url);

// A dashboard page that opens in a page window of its own rather than in the main window. Only the path
// counts.
bool is_page_link(const Url& url);

// The dashboard page a settings target opens: "/settings" or "/settings?tab=connections" on the origin.
std::string settings_url(std::string_view dashboard_origin, SettingsTarget target);

}  // namespace zelo::app
