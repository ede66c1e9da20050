// The unread count in the tray icon's tooltip. Any thread; the tooltip change itself runs on the main thread.
#pragma once

#include <cstddef>
#include <string>

#include "shell/shell.hpp"

namespace zelo::notify {

// "Zelo", "Zelo · 1 unread", "Zelo · {n} unread".
std::string unread_tooltip_text(std::size_t unread);

// Sets the tooltip of the icon "zelo-tray"; nothing when there is no such icon, errors ignored.
void show_unread_in_tray(shell::Shell& shell, std::size_t unread);

}  // namespace zelo::notify
