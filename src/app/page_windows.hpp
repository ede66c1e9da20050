// Page and popup windows: the new-window policy of every web view, the page windows that links open, and the
// titles both kinds follow. Main thread (on_new_window, on_page_title_changed); open_page_window from any
// thread (the build runs on the main thread). The windows are the shell's.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/page_windows.hpp is private to the app layer"
#endif

#include <optional>
#include <string>
#include <string_view>

#include "app/navigation.hpp"
#include "base/url.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

enum class SecondaryWindowKind { Page, Popup };

// Where a page's request for a new window goes.
enum class NewWindowChoice { PageWindow, Popup, Browser };

// The service's connect pages (its host, compared in lower case) open as popups; checkout goes to the
// browser; app URLs open inside, as a page window when they are web pages asked for without a size; other
// URLs go to the browser unless a size was asked for.
NewWindowChoice choose_new_window(const AppUrlRules& rules, std::string_view connect_host, const Url& url,
                                  const std::optional<shell::LogicalSize>& size);

// "page-N" or "popup-N", N taken from the one process-wide counter that both kinds share; never reused.
std::string next_window_label(SecondaryWindowKind kind);

// Builds the window a page asked for (with the request's opener, so that it is the page's window) or sends
// the URL to the browser; nothing answers a refusal. A requested window is not focused by the program.
std::optional<shell::WindowRef> on_new_window(shell::Shell& shell, const shell::NewWindowRequest& request);

// A page window on the URL, focused; a failure is written to standard error.
void open_page_window(shell::Shell& shell, const Url& url);

// The window follows its page's title; an empty title shows the product name.
void on_page_title_changed(shell::Shell& shell, const shell::WindowRef& window, const std::string& title);

}  // namespace zelo::app
