#include "app/command_grants.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zelo::app {
namespace {

struct GrantGroup {
    std::string_view name;  // section of the shell core, or service
    std::vector<std::string_view> commands;
};

// What the default sets allow, resolved ahead of time. Commands that change a window (its title, its size,
// closing it) and the opener's open_path are in no default set, so they have no key at all.
const std::array<GrantGroup, 13>& granted_groups() {
    static const std::array<GrantGroup, 13> groups = {{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
        {"deep-link", {"get_current"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "remove_listener",
          "request_permission", "show"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
    }};
    return groups;
}

// The opener's default set carries these URLs as its scope; the opener applies them to page calls of
// "plugin:opener|open_url" only.
shell::CommandScope opener_scope() {
    shell::CommandScope scope;
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        scope.allowed.push_back(nlohmann::json{{"url", url}});
    }
    return scope;
}

}  // namespace

shell::CommandGrants make_command_grants() {
    // One capability: the sign-in page, which is local content in the main window. No remote page gets
    // anything.
    const shell::GrantEntry entry{shell::GrantOrigin::local(), {"main"}, {}, std::nullopt};
    shell::CommandGrants grants;
    for (const auto& group : granted_groups()) {
        for (auto command : group.commands) {
            std::string key = "plugin:" + std::string(group.name) + "|" + std::string(command);
            grants.allowed[std::move(key)].push_back(entry);
        }
    }
    grants.global_scopes.emplace("opener", opener_scope());
    return grants;
}

}  // namespace zelo::app
