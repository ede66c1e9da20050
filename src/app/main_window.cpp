/*
 * Builds and manages the "main" window and the web view set-up every window of the program shares.
 * create_main_window destroys any existing main window, then builds a new one with the product
 * title, its sizes and the navigation, new-window and download handlers from configure_webview. It
 * also registers on_main_window_event, so that closing the window hides it instead.
 * open_sign_in_window and show_dashboard_at both reach the screen through show_main_window;
 * show_dashboard_at reuses an existing window and only builds one when "main" is missing.
 * MainDashboardWindow forwards the account layer's two calls to these functions.
 */
#include "app/main_window.hpp"

#include "app/downloads.hpp"
#include "app/navigation.hpp"
#include "app/page_windows.hpp"
#include "app/product.hpp"
#include "base/diag.hpp"

namespace zelo::app {
namespace {

// Logical pixels, so the shell scales them with the display.
constexpr shell::LogicalSize kMainInnerSize{1280, 860};
constexpr shell::LogicalSize kMainMinimumSize{900, 600};

// Stateless: every instance acts on whichever "main" exists at the time of the call, so
// main_dashboard_window can hand out a fresh one each time.
class MainDashboardWindow final : public account::DashboardWindow {
  public:
    void open_sign_in_window(shell::Shell& shell) override { app::open_sign_in_window(shell); }
    Expected<void, std::string> show_dashboard_at(shell::Shell& shell, const std::string& url) override {
        return app::show_dashboard_at(shell, url);
    }
};

}  // namespace

std::string webview_user_agent() {
    std::string version(kVersion);
    // The same version string is appended under both program tokens.
    return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/131.0.0.0 "
           "Safari/537.36 Edg/131.0.0.0 ZeloDesktop/" +
           version + " ZeloWindows/" + version;
}

std::optional<shell::WindowRef> main_window(shell::Shell& shell) {
    // Every window of this shell hosts exactly one web view under the window's own label.
    return shell.find_window(kMainWindowLabel);
}

void show_main_window(shell::Shell& shell) {
    auto window = main_window(shell);
    if (!window) {
        return;
    }
    (void)shell.show_window(*window);
    (void)shell.unminimize_window(*window);
    (void)shell.focus_window(*window);
}

shell::WindowDescription with_app_title(shell::WindowDescription description) {
    description.title = kProductName;
    return description;
}

shell::WindowDescription configure_webview(shell::WindowDescription description, shell::Shell& shell) {
    description.user_agent = webview_user_agent();
    // The handlers capture the shell by reference, so the shell must outlive every window built
    // from this description.
    description.on_navigation = [&shell](const std::string& text) {
        // Text the URL parser refuses can be neither shown safely nor handed to another program.
        auto url = parse_url(text);
        if (!url) {
            return shell::NavigationDecision::Deny;
        }
        return on_navigation(shell, *url) ? shell::NavigationDecision::Allow
                                          : shell::NavigationDecision::Deny;
    };
    description.on_new_window = [&shell](const shell::NewWindowRequest& request) {
        return on_new_window(shell, request);
    };
    description.on_download = [&shell](const shell::WindowRef& window, shell::DownloadEvent& event) {
        return on_download(shell, window, event);
    };
    return description;
}

Expected<shell::WindowRef, shell::ShellError> create_main_window(shell::Shell& shell,
                                                                 shell::WindowUrl start_url) {
    // This runs before the build because a "main" window left in place would make the build fail
    // on its taken label.
    if (auto old = main_window(shell)) {
        // Outright, so that no close request turns into a hide; a failure shows up as the build's label
        // error.
        (void)shell.destroy_window(*old);
    }
    shell::WindowDescription description;
    description.label = kMainWindowLabel;
    description.url = std::move(start_url);
    description = with_app_title(std::move(description));
    description.inner_size = kMainInnerSize;
    description.min_inner_size = kMainMinimumSize;
    description = configure_webview(std::move(description), shell);

    auto window = shell.build_window(std::move(description));
    // On failure the shell's error is returned unchanged and no event handler is registered.
    if (!window) {
        return window;
    }
    (void)shell.add_window_event_handler(*window,
                                         [&shell](const shell::WindowRef& ref, shell::WindowEvent& event) {
                                             on_main_window_event(shell, ref, event);
                                         });
    return window;
}

void open_sign_in_window(shell::Shell& shell) {
    // When the build fails, the old window is already destroyed, so show_main_window finds nothing
    // and does nothing.
    if (auto window = create_main_window(shell, shell::WindowUrl::app_page("index.html")); !window) {
        diag_line("could not open the sign-in window: " + window.error().text());
    }
    show_main_window(shell);
}

Expected<void, std::string> show_dashboard_at(shell::Shell& shell, const std::string& url) {
    auto window = main_window(shell);
    if (!window) {
        auto created = create_main_window(shell, shell::WindowUrl::external(url));
        if (!created) {
            return make_unexpected(created.error().text());
        }
        window = std::move(*created);
    }
    if (auto navigated = shell.navigate_window(*window, url); !navigated) {
        return make_unexpected(navigated.error().text());
    }
    show_main_window(shell);
    return {};
}

std::shared_ptr<account::DashboardWindow> main_dashboard_window() {
    return std::make_shared<MainDashboardWindow>();
}

void on_main_window_event(shell::Shell& shell, const shell::WindowRef&, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::CloseRequested) {
        return;
    }
    // Every close request is cancelled. The window is hidden with its page kept, and
    // show_main_window brings it back as it was.
    event.prevent_close();
    if (auto window = main_window(shell)) {
        (void)shell.hide_window(*window);
    }
}

}  // namespace zelo::app
