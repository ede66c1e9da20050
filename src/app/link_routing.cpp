#include "app/link_routing.hpp"

#include <algorithm>

#include <array>
#include <utility>

#include "app/deployment.hpp"
#include "app/product.hpp"
#include "base/form_urlencoded.hpp"

namespace zelo::app {
namespace {

constexpr std::string_view kAppLinkHost = "app";
constexpr std::string_view kDefaultPage = "/dashboard";

struct SettingsPath {
    std::string_view path;
    SettingsTarget target;
};

constexpr std::array<SettingsPath, 6> kSettingsPaths = {{
    {"/settings", SettingsTarget::Connections},
    {"/settings/chrome", SettingsTarget::Connections},
    {"/settings/browser", SettingsTarget::Connections},
    {"/settings/pc-control", SettingsTarget::Connections},
    {"/settings/mac-control", SettingsTarget::Connections},
    {"/settings/advanced", SettingsTarget::Advanced},
}};

// An entry ending in "/" is a prefix; any other matches itself and what lies below it.
constexpr std::array<std::string_view, 9> kPageRoutes = {"/c/",       "/r/",     "/i/",     "/b/", "/p/",
                                                         "/preview/", "/issues", "/closet", "/tv"};

bool matches_route(std::string_view path, std::string_view route) {
    if (route.ends_with('/')) {
        return path.starts_with(route);
    }
    return path == route || (path.starts_with(route) && path.substr(route.size()).starts_with('/'));
}

// The value of the first "code" pair of the query, decoded.
// The value of the first pair named NAME in the link's query.
std::optional<std::string> query_value(const Url& url, std::string_view name) {
    std::string_view rest = url.query().value_or(std::string_view());
    while (auto pair = next_query_pair(rest)) {
        if (pair->first == name) {
            return std::move(pair->second);
        }
    }
    return std::nullopt;
}

// An OAuth error code (RFC 6749 appendix A.7: printable ASCII but '"' and '\\'), no longer than codes are.
// A redirect link needs no state, so anyone can make one: anything else in it is not passed on as Google's.
bool is_oauth_error_code(std::string_view value) {
    constexpr std::size_t kLongestCode = 64;
    if (value.empty() || value.size() > kLongestCode) {
        return false;
    }
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

std::optional<SettingsTarget> settings_target_of(const Url& url) {
    std::string_view path = url.path();
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    for (const auto& entry : kSettingsPaths) {
        if (path == entry.path) {
            return entry.target;
        }
    }
    return std::nullopt;
}

// Production serves the dashboard over https only; the local stand-ins serve it over plain http, and their
// links must route the same way.
bool is_dashboard_link_scheme(const LinkRules& rules, std::string_view scheme) {
    const std::string_view origin = rules.dashboard_origin;
    return scheme == "https" || scheme == origin.substr(0, origin.find(':'));
}

// "zeloai://agents/42?x=1" names the dashboard page /agents/42?x=1: the host is the path's first segment.
std::optional<Url> dashboard_page_of(const LinkRules& rules, const Url& link) {
    std::string path(link.host().value_or(std::string_view()));
    path += link.path();
    if (!path.starts_with('/')) {
        path.insert(0, 1, '/');
    }
    if (path == "/") {
        path = kDefaultPage;
    }
    // Parsing the joined text is what setting the path and query on the origin does; fragment, user and port
    // of the link are left behind.
    std::string text = rules.dashboard_origin + path;
    if (auto query = link.query()) {
        text += '?';
        text += *query;
    }
    auto page = parse_url(text);
    if (!page) {
        return std::nullopt;
    }
    return std::move(*page);
}

}  // namespace

const LinkRules& link_rules() {
    static const LinkRules rules{std::string(deployment::kDashboardOrigin), redirect_scheme(),
                                 app_url_rules()};
    return rules;
}

RoutedLinks route_links(const LinkRules& rules, const std::vector<Url>& links) {
    RoutedLinks routed;
    for (const auto& link : links) {
        const auto scheme = link.scheme();
        if (scheme == rules.redirect_scheme) {
            // The last code wins. Without one, Google's error (the user cancelled there) ends the sign-in the
            // page is waiting for; a redirect with neither is not taken.
            if (auto code = query_value(link, "code")) {
                routed.code = std::move(*code);
                continue;
            }
            if (auto error = query_value(link, "error"); error && is_oauth_error_code(*error)) {
                routed.google_error = std::move(*error);
                continue;
            }
        }
        if (is_app_link(link)) {
            if (auto target = settings_target_of(link)) {
                routed.settings = *target;
                continue;
            }
        }
        if (is_dashboard_link_scheme(rules, scheme) && is_app_url(rules.app_urls, link)) {
            routed.open.push_back(link);
            continue;
        }
        if (scheme == kAppScheme && !is_app_link(link)) {
            if (auto page = dashboard_page_of(rules, link)) {
                routed.open.push_back(std::move(*page));
                continue;
            }
        }
        routed.ignored.push_back(link);
    }
    return routed;
}

bool is_app_link(const Url& url) {
    return url.scheme() == kAppScheme && url.host() == kAppLinkHost;
}

bool is_page_link(const Url& url) {
    std::string_view path = url.path();
    if (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    for (auto route : kPageRoutes) {
        if (matches_route(path, route)) {
            return true;
        }
    }
    return false;
}

std::string settings_url(std::string_view dashboard_origin, SettingsTarget target) {
    std::string url(dashboard_origin);
    url += target == SettingsTarget::Advanced ? "/settings" : "/settings?tab=connections";
    return url;
}

}  // namespace zelo::app
