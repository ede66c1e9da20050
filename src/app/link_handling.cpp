#include "app/link_handling.hpp"

#include <utility>

#include "account/auth_error.hpp"
#include "account/google_completion.hpp"
#include "account/session_store.hpp"
#include "account/single_sign_on.hpp"
#include "app/app_state.hpp"
#include "app/link_routing.hpp"
#include "app/main_window.hpp"
#include "app/page_windows.hpp"
#include "base/diag.hpp"

namespace zelo::app {

std::optional<std::vector<Url>> links_from_payload(const nlohmann::json& payload) {
    if (!payload.is_array()) {
        return std::nullopt;
    }
    std::vector<Url> links;
    for (const auto& element : payload) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        auto url = parse_url(element.get_ref<const std::string&>());
        if (!url) {
            return std::nullopt;
        }
        links.push_back(std::move(*url));
    }
    return links;
}

std::vector<Url> launch_links(const std::vector<std::string>& texts) {
    return links_from_payload(nlohmann::json(texts)).value_or(std::vector<Url>{});
}

void on_deep_link_event(shell::Shell& shell, const nlohmann::json& payload) {
    // A payload that is not wholly what the registry sends was not made by it: none of its links is trusted.
    if (auto links = links_from_payload(payload)) {
        handle_links(shell, *links);
    }
}

void handle_links(shell::Shell& shell, const std::vector<Url>& links) {
    const auto& rules = link_rules();
    auto routed = route_links(rules, links);
    if (routed.code) {
        shell.spawn_task("zelo-google", [&shell, code = std::move(*routed.code)]() mutable {
            account::finish_redirect_sign_in(shell, std::move(code));
        });
    } else if (routed.google_error) {
        // Without a code the page waiting for Google's answer would wait on with both buttons disabled.
        shell.spawn_task("zelo-google", [&shell, error = std::move(*routed.google_error)]() mutable {
            account::finish_redirect_sign_in_error(shell, std::move(error));
        });
    }
    if (routed.settings) {
        std::optional<Url> url;
        if (auto parsed = parse_url(settings_url(rules.dashboard_origin, *routed.settings))) {
            url = std::move(*parsed);
        }
        shell.spawn_task("zelo-settings", [&shell, url = std::move(url)] { open_settings_link(shell, url); });
    }
    for (auto& url : routed.open) {
        if (is_page_link(url)) {
            open_page_window(shell, url);
        } else {
            shell.spawn_task("zelo-link",
                             [&shell, url = std::move(url)] { open_dashboard_link(shell, url); });
        }
    }
    for (const auto& url : routed.ignored) {
        diag_line("ignored link: " + url.href());
    }
}

void open_dashboard_link(shell::Shell& shell, Url url) {
    if (auto opened = account::open_dashboard(shell, std::move(url)); !opened) {
        diag_line("could not open the dashboard: " + opened.error());
    }
}

void open_settings_link(shell::Shell& shell, std::optional<Url> url) {
    if (auto opened = account::open_dashboard(shell, std::move(url)); !opened) {
        diag_line("could not open settings: " + opened.error());
    }
}

void route_startup_links(shell::Shell& shell, std::vector<Url> links) {
    auto routed = route_links(link_rules(), links);
    std::optional<Url> target;
    std::vector<Url> pages;
    for (auto& url : routed.open) {
        if (is_page_link(url)) {
            pages.push_back(std::move(url));
        } else if (!target) {
            target = std::move(url);
        }
    }

    if (auto opened = account::open_dashboard(shell, std::move(target)); !opened) {
        diag_line("could not open the dashboard: " + opened.error());
        // The user gets the sign-in page with the reason on it: opened here when the failure left the program
        // without a window, or already in "main" when a session that could not be refreshed was forgotten. A
        // main window of a user still signed in belongs to another sign-on and is left alone. One hop, so
        // that no other task can make "main" between the look and the opening.
        const bool shows_sign_in = shell.call([&shell] {
            if (main_window(shell)) {
                return !account::current_session(app_state(shell)).has_value();
            }
            open_sign_in_window(shell);
            return true;
        });
        if (shows_sign_in) {
            // A page still loading gets the event once it listens.
            (void)account::emit_sign_in_error(shell, opened.error());
        }
    }
    // After the sign-on either way, so that the dashboard (or the sign-in page) is the first window.
    for (const auto& url : pages) {
        open_page_window(shell, url);
    }
}

}  // namespace zelo::app
