#include "app/navigation.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/app_state.hpp"
#include "app/deployment.hpp"
#include "app/settings_file.hpp"
#include "base/diag.hpp"
#include "base/form_urlencoded.hpp"
#include "base/text.hpp"
#include "shell/asset_origin.hpp"

namespace zelo::app {
namespace {

// about:blank, blob: and data: documents come from the page itself, never from somewhere else.
constexpr std::array<std::string_view, 3> kAppSchemes = {"about", "blob", "data"};
// What the system may open besides the program's own link schemes.
constexpr std::array<std::string_view, 4> kOutsideSchemes = {"http", "https", "mailto", "tel"};
constexpr std::string_view kCheckoutPath = "/managed-checkout";
constexpr std::string_view kLoginPath = "/login";
// The single sign-on token and the phone hint must not outlive the navigation that carried them.
constexpr std::array<std::string_view, 2> kStrippedQueryKeys = {"zelo_auth_token", "zelo_auth_phone"};

// The path itself or anything below it; "/loginx" is neither.
bool is_at_or_below(std::string_view path, std::string_view root) {
    return path == root || (path.starts_with(root) && path.substr(root.size()).starts_with('/'));
}

bool is_stripped_key(std::string_view key) {
    for (auto stripped : kStrippedQueryKeys) {
        if (key == stripped) {
            return true;
        }
    }
    return false;
}

// Sets the last page and writes the settings file; the last page it replaced. The file is written under the
// last_page lock, so two recordings never interleave their writes and a reader of last_page sees the value
// that is also on disk.
std::optional<std::string> store_last_page(AppState& state, std::optional<std::string> page) {
    return state.last_page.with([&](std::optional<std::string>& last_page) {
        auto before = std::exchange(last_page, std::move(page));
        // A failed write keeps the old file intact and the new page in memory; the next navigation retries.
        (void)replace_settings_file(state.settings_path, Settings{last_page});
        return before;
    });
}

bool same_but_fragment(Url a, Url b) {
    a.set_fragment(std::nullopt);
    b.set_fragment(std::nullopt);
    return a == b;
}

// The program's own pages: the shell's scheme and host together. The same host name over http is whatever
// the deployment's domains make it, and the shell's scheme under another host is nobody's.
bool is_local_origin(const AppUrlRules& rules, const Url& url) {
    const auto host = url.host();
    return url.scheme() == rules.local_scheme && host && ascii_lowercase_copy(*host) == rules.local_host;
}

// The dashboard pages worth reopening after a restart: not the sign-in page (no http page), not a login
// page, not the checkout.
bool is_last_page_candidate(const AppUrlRules& rules, const Url& url) {
    return is_http_url(url) && is_app_url(rules, url) && !is_at_or_below(url.path(), kLoginPath) &&
           !is_checkout_url(rules, url);
}

// Compared after decoding, like next_kept_query_pair.
bool has_sign_on_keys(const Url& url) {
    std::string_view rest = url.query().value_or(std::string_view());
    while (auto pair = next_query_pair(rest)) {
        if (is_stripped_key(pair->first)) {
            return true;
        }
    }
    return false;
}

// The URL without the sign-on keys; the kept pairs are re-encoded, and no "?" stays when none is left.
Url without_sign_on_keys(const Url& url) {
    Url copy = url;
    std::string_view rest = url.query().value_or(std::string_view());
    copy.set_query(std::nullopt);
    auto editor = copy.edit_query();
    while (auto pair = next_kept_query_pair(rest)) {
        editor.append_pair(pair->first, pair->second);
    }
    editor.finish();
    return copy;
}

AppUrlRules build_app_url_rules() {
    AppUrlRules rules;
    rules.local_scheme = std::string(shell::app_asset_scheme());
    rules.local_host = ascii_lowercase_copy(shell::app_asset_host());
    for (auto domain : split_on(deployment::kAppDomains, ';')) {
        if (!domain.empty()) {
            rules.app_domains.push_back(ascii_lowercase_copy(domain));
        }
    }
    return rules;
}

}  // namespace

const AppUrlRules& app_url_rules() {
    static const AppUrlRules rules = build_app_url_rules();
    return rules;
}

bool is_app_url(const AppUrlRules& rules, const Url& url) {
    const auto scheme = url.scheme();
    for (auto app_scheme : kAppSchemes) {
        if (scheme == app_scheme) {
            return true;
        }
    }
    if (scheme == rules.local_scheme) {
        return is_local_origin(rules, url);
    }
    const auto raw_host = url.host();
    if (!raw_host) {
        return false;
    }
    const std::string host = ascii_lowercase_copy(*raw_host);
    for (const auto& domain : rules.app_domains) {
        // Only a whole label counts: "evilzelo.ai" is not under "zelo.ai".
        if (host == domain || (host.ends_with(domain) && host.size() > domain.size() &&
                               host[host.size() - domain.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

bool is_http_url(const Url& url) {
    return url.scheme() == "http" || url.scheme() == "https";
}

bool is_checkout_url(const AppUrlRules& rules, const Url& url) {
    return is_app_url(rules, url) && is_http_url(url) && is_at_or_below(url.path(), kCheckoutPath);
}

NavigationClass classify_navigation(const AppUrlRules& rules, const Url& url) {
    // The checkout takes payment details, which belong in the user's own browser.
    if (is_checkout_url(rules, url)) {
        return NavigationClass::Outside;
    }
    if (is_app_url(rules, url) || url.scheme() == "javascript") {
        return NavigationClass::Stay;
    }
    return NavigationClass::Outside;
}

bool may_open_outside(const Url& url, const std::vector<std::string>& own_schemes) {
    const auto scheme = url.scheme();
    return std::find(kOutsideSchemes.begin(), kOutsideSchemes.end(), scheme) != kOutsideSchemes.end() ||
           std::find(own_schemes.begin(), own_schemes.end(), scheme) != own_schemes.end();
}

bool on_navigation(shell::Shell& shell, const Url& url) {
    const auto& rules = app_url_rules();
    if (classify_navigation(rules, url) == NavigationClass::Outside) {
        open_outside(shell, url);
        return false;
    }
    // Before setup has registered the state, pages may load but nothing is recorded.
    if (auto* state = lookup_managed_state(shell)) {
        record_navigation(rules, *state, url);
    }
    return true;
}

void record_navigation(const AppUrlRules& rules, AppState& state, const Url& url) {
    ReplacedPages replaced{url, state.current_page.with([&](std::optional<Url>& current) {
                               return std::exchange(current, url);
                           }),
                           std::nullopt};
    if (is_last_page_candidate(rules, url)) {
        replaced.last_page = store_last_page(state, without_sign_on_keys(url).href());
    }
    state.replaced_pages.set(std::move(replaced));
}

void undo_download_navigation(AppState& state, const Url& url) {
    auto replaced = state.replaced_pages.with(
        [](std::optional<ReplacedPages>& pages) { return std::exchange(pages, std::nullopt); });
    if (!replaced || !same_but_fragment(replaced->navigated, url)) {
        return;
    }
    state.current_page.with([&](std::optional<Url>& current) {
        if (current == replaced->navigated) {
            current = std::move(replaced->current_page);
        }
    });
    if (replaced->last_page) {
        (void)store_last_page(state, std::move(*replaced->last_page));
    }
}

std::optional<std::pair<std::string, std::string>> next_kept_query_pair(std::string_view& rest) {
    while (auto pair = next_query_pair(rest)) {
        if (!is_stripped_key(pair->first)) {
            return pair;
        }
    }
    return std::nullopt;
}

void open_outside(shell::Shell& shell, const Url& url) {
    if (may_open_outside(url, shell.context().config.url_schemes)) {
        open_external(shell, url);
    }
}

void open_external(shell::Shell& shell, const Url& url) {
    // A dashboard URL may still carry its sign-on token: the browser, its history and the log must not get
    // it. A URL without one goes exactly as it is.
    const Url outside = has_sign_on_keys(url) ? without_sign_on_keys(url) : url;
    if (auto opened = shell.open_url_in_browser(outside.href()); !opened) {
        diag_line("could not open " + outside.href() + " in the browser: " + opened.error().text());
    }
}

}  // namespace zelo::app
