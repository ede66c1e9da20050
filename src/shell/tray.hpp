// The tray icon as the program describes it: id, tooltip, image, a menu of text items, and the handlers that
// receive its events on the main thread. Plain values; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_context.hpp"

namespace zelo::shell {

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;  // for clicks
    MouseButtonState button_state = MouseButtonState::Up;
};

// Called on the main thread with the id of the chosen menu item.
using TrayMenuHandler = std::function<void(const std::string& item_id)>;
// Called on the main thread for every pointer event over the icon.
using TrayEventHandler = std::function<void(const TrayEvent& event)>;

enum class MenuTrigger { RightClickOnly, LeftOrRightClick };

struct TrayDescription {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    MenuTrigger menu_trigger = MenuTrigger::RightClickOnly;
    std::optional<RgbaImage> icon;  // none: no image is set
    TrayMenuHandler on_menu;
    TrayEventHandler on_event;
};

struct TrayRef {
    std::string id;
};

}  // namespace zelo::shell
