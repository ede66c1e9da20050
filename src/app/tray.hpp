// The program's tray icon "zelo-tray": its two-item menu and what its clicks do. Main thread.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/tray.hpp is private to the app layer"
#endif

#include <string>
#include <string_view>

#include "app/product.hpp"
#include "base/expected.hpp"
#include "notify/unread_tray.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

inline constexpr std::string_view kTrayId = "zelo-tray";
// The icon and the name its tooltip starts with, for the unread count.
inline constexpr notify::UnreadTray kUnreadTray{kTrayId, kProductName};

// Builds the icon with its menu ("Open Zelo", "Quit Zelo") and tooltip "Zelo".
Expected<void, shell::ShellError> create_tray(shell::Shell& shell);

void on_tray_menu(shell::Shell& shell, const std::string& item_id);
void on_tray_icon_event(shell::Shell& shell, const shell::TrayEvent& event);

}  // namespace zelo::app
