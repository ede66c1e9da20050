// The main window ("main"): creating and replacing it, the sign-in page in it, closing that hides it,
// bringing it forward; and the set-up every web view of the program shares. Any thread (window work runs on
// the main thread).
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/main_window.hpp is private to the app layer"
#endif

#include <memory>
#include <optional>
#include <string>

#include "account/dashboard_window.hpp"
#include "base/expected.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

// The user agent of every web view: a desktop Edge on Windows followed by the program's own tokens.
std::string webview_user_agent();

std::optional<shell::WindowRef> main_window(shell::Shell& shell);
// Shows, restores and focuses the main window, in that order, ignoring failures; nothing when there is none.
void show_main_window(shell::Shell& shell);

shell::WindowDescription with_app_title(shell::WindowDescription description);
shell::WindowDescription configure_webview(shell::WindowDescription description, shell::Shell& shell);

// Replaces any main window (destroyed outright, without a close request) by a new one on start_url.
Expected<shell::WindowRef, shell::ShellError> create_main_window(shell::Shell& shell,
                                                                 shell::WindowUrl start_url);
// The sign-in page in a new main window, then shows it; a failure is written to standard error.
void open_sign_in_window(shell::Shell& shell);

void on_main_window_event(shell::Shell& shell, const shell::WindowRef& window, shell::WindowEvent& event);

// Builds "main" on the URL when it is missing, navigates it there (also right after building it), then shows
// it; the error is the shell's text. Main thread.
Expected<void, std::string> show_dashboard_at(shell::Shell& shell, const std::string& url);

// The main window as single sign-on drives it (open_sign_in_window and show_dashboard_at above); setup
// registers it with the shell.
std::shared_ptr<account::DashboardWindow> main_dashboard_window();

}  // namespace zelo::app
