/*
 * Builds the tray icon and routes its menu choices and clicks either to the main window or to
 * exiting.
 */
#include "app/tray.hpp"

#include "app/main_window.hpp"
#include "app/product.hpp"

namespace zelo::app {

Expected<void, shell::ShellError> create_tray(shell::Shell& shell) {
    shell::TrayDescription tray;
    tray.id = kTrayId;
    tray.tooltip = kProductName;
    tray.menu = {{"open", "Open Zelo"}, {"quit", "Quit Zelo"}};
    tray.menu_trigger = shell::MenuTrigger::RightClickOnly;
    tray.icon = shell.context().default_window_icon;
    // Both handlers hold a reference to shell, so the shell must outlive the tray.
    tray.on_menu = [&shell](const std::string& id) { on_tray_menu(shell, id); };
    tray.on_event = [&shell](const shell::TrayEvent& event) { on_tray_icon_event(shell, event); };
    // The TrayRef is dropped: success becomes void, and a build error passes through unchanged.
    return shell.build_tray(std::move(tray)).map([](const shell::TrayRef&) {});
}

void on_tray_menu(shell::Shell& shell, const std::string& item_id) {
    // Other ids do nothing.
    if (item_id == "open") {
        show_main_window(shell);
    } else if (item_id == "quit") {
        shell.exit_app(0);
    }
}

void on_tray_icon_event(shell::Shell& shell, const shell::TrayEvent& event) {
    // Only a left-button release opens the window; right clicks open the menu.
    if (event.kind == shell::TrayEvent::Kind::Click && event.button == shell::MouseButton::Left &&
        event.button_state == shell::MouseButtonState::Up) {
        show_main_window(shell);
    }
}

}  // namespace zelo::app
