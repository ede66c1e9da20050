#include "notify/unread_tray.hpp"

namespace zelo::notify {

std::string unread_tooltip_text(std::string_view product_name, std::size_t unread) {
    std::string text(product_name);
    if (unread == 0) {
        return text;
    }
    return text + " \u00b7 " + std::to_string(unread) + " unread";
}

void show_unread_in_tray(shell::Shell& shell, const UnreadTray& tray, std::size_t unread) {
    auto icon = shell.find_tray(tray.tray_id);
    if (!icon) {
        return;
    }
    (void)shell.set_tray_tooltip(*icon, unread_tooltip_text(tray.product_name, unread));
}

}  // namespace zelo::notify
