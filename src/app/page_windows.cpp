#include "app/page_windows.hpp"

#include <atomic>
#include <cstdint>

#include "app/deployment.hpp"
#include "app/main_window.hpp"
#include "app/product.hpp"
#include "base/diag.hpp"
#include "base/text.hpp"

namespace zelo::app {
namespace {

constexpr shell::LogicalSize kPageInnerSize{1100, 760};
constexpr shell::LogicalSize kPopupInnerSize{600, 700};
constexpr shell::LogicalSize kRequestedMinimumSize{320, 240};
constexpr shell::LogicalSize kPageWindowMinimumSize{600, 400};

// Shared by both kinds so that labels never collide; a window that fails to build still uses up its number.
std::atomic<std::uint64_t> g_window_counter{1};

// What every secondary window shares with "main": the app title, the user agent and the handlers, and the
// page's title in the window's frame.
shell::WindowDescription describe_secondary_window(shell::Shell& shell, SecondaryWindowKind kind,
                                                   const Url& url, shell::LogicalSize inner_size) {
    shell::WindowDescription description;
    description.label = next_window_label(kind);
    description.url = shell::WindowUrl::external(url.href());
    description = with_app_title(std::move(description));
    description.inner_size = inner_size;
    description.on_title = [&shell](const shell::WindowRef& window, const std::string& title) {
        on_page_title_changed(shell, window, title);
    };
    return configure_webview(std::move(description), shell);
}

}  // namespace

NewWindowChoice choose_new_window(const AppUrlRules& rules, std::string_view connect_host, const Url& url,
                                  const std::optional<shell::LogicalSize>& size) {
    // First, so that a checkout on the connect host stays inside too: the service's web sign-in and connect
    // flows need their opener.
    if (const auto host = url.host();
        host && ascii_lowercase_copy(*host) == ascii_lowercase_copy(connect_host)) {
        return NewWindowChoice::Popup;
    }
    if (is_checkout_url(rules, url)) {
        return NewWindowChoice::Browser;
    }
    if (is_app_url(rules, url)) {
        if (!size && is_http_url(url)) {
            return NewWindowChoice::PageWindow;
        }
        return NewWindowChoice::Popup;
    }
    // A foreign page asked for with a size is a small flow of its own (a payment or sign-in dialog) whose
    // opener waits for it; anything else belongs in the browser.
    return size ? NewWindowChoice::Popup : NewWindowChoice::Browser;
}

std::string next_window_label(SecondaryWindowKind kind) {
    const auto number = g_window_counter.fetch_add(1, std::memory_order_relaxed);
    return (kind == SecondaryWindowKind::Page ? "page-" : "popup-") + std::to_string(number);
}

std::optional<shell::WindowRef> on_new_window(shell::Shell& shell, const shell::NewWindowRequest& request) {
    // The engine has parsed it already; text that does not parse here cannot be judged, so it opens nowhere.
    auto url = parse_url(request.url);
    if (!url) {
        return std::nullopt;
    }
    const auto choice = choose_new_window(app_url_rules(), deployment::kConnectHost, *url, request.size);
    if (choice == NewWindowChoice::Browser) {
        open_outside(shell, *url);
        return std::nullopt;
    }
    const auto kind =
        choice == NewWindowChoice::PageWindow ? SecondaryWindowKind::Page : SecondaryWindowKind::Popup;
    auto description = describe_secondary_window(
        shell, kind, *url, kind == SecondaryWindowKind::Page ? kPageInnerSize : kPopupInnerSize);
    description.min_inner_size = kRequestedMinimumSize;
    description.position = request.position;
    if (request.size) {
        description.inner_size = *request.size;
    }
    // Built on the requester's environment, the window is the one the page holds (window.opener works).
    description.opener = request.opener;

    auto window = shell.build_window(std::move(description));
    if (!window) {
        diag_line("could not open a window for " + url->href() + ": " + window.error().text());
        return std::nullopt;
    }
    return std::move(*window);
}

void open_page_window(shell::Shell& shell, const Url& url) {
    auto description = describe_secondary_window(shell, SecondaryWindowKind::Page, url, kPageInnerSize);
    description.min_inner_size = kPageWindowMinimumSize;

    auto window = shell.build_window(std::move(description));
    if (!window) {
        diag_line("could not open a page window: " + window.error().text());
        return;
    }
    (void)shell.focus_window(*window);
}

void on_page_title_changed(shell::Shell& shell, const shell::WindowRef& window, const std::string& title) {
    // A title of blanks is the page's choice; only a missing one falls back.
    (void)shell.set_window_title(window, title.empty() ? std::string(kProductName) : title);
}

}  // namespace zelo::app
