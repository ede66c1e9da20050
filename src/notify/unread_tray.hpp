// The unread count in the tray icon's tooltip. Any thread; the tooltip change itself runs on the main thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace zelo::notify {

// The tray icon that carries the count and the name its tooltip starts with; the program names both.
struct UnreadTray {
    std::string_view tray_id;
    std::string_view product_name;
};

// "Zelo", "Zelo · 1 unread", "Zelo · {n} unread" for the product name "Zelo".
std::string unread_tooltip_text(std::string_view product_name, std::size_t unread);

// Sets the tooltip of the icon `tray.tray_id`; nothing when there is no such icon, errors ignored.
void show_unread_in_tray(shell::Shell& shell, const UnreadTray& tray, std::size_t unread);

}  // namespace zelo::notify
