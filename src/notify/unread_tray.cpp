#include "notify/unread_tray.hpp"

#include "app/product.hpp"
#include "app/tray.hpp"

namespace zelo::notify {

std::string unread_tooltip_text(std::size_t unread) {
    std::string text(app::kProductName);
    if (unread == 0) {
        return text;
    }
    return text + " \u00b7 " + std::to_string(unread) + " unread";
}

void show_unread_in_tray(shell::Shell& shell, std::size_t unread) {
    auto tray = shell.find_tray(app::kTrayId);
    if (!tray) {
        return;
    }
    (void)shell.set_tray_tooltip(*tray, unread_tooltip_text(unread));
}

}  // namespace zelo::notify
