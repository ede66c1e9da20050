// The page bridge protocol: the scripts that give every page its PageBridge global and the messages they
// send. Pure functions; any thread.
//
// Two halves run in each top-level page. The page half (main world) offers PageBridge.invoke / .listen and
// talks through DOM events to the relay half, which runs in an isolated script world that page scripts cannot
// reach. The relay attaches what the page cannot forge (the window label the shell baked into it, the
// document's own location) and posts to the native side, which judges every call by those facts.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "shell/app_context.hpp"
#include "shell/command.hpp"

namespace zelo::shell {

inline constexpr std::string_view kBridgeWorld = "zelo-bridge";
inline constexpr std::string_view kBridgeHandler = "zelo";

// Main-world script that defines window.PageBridge (document start, top frame only).
std::string bridge_page_script();
// Main-world script of the URL opener service (document start, top frame only, after the bridge): a primary
// click on an http(s), mailto or tel link that targets "_blank" or is made with Ctrl or Shift, without Meta
// or Alt, and that the page did not handle, goes to the desktop's default handler instead of the web view.
std::string opener_link_script();
// Main-world script of the notification service (document start, top frame of every page, after the bridge):
// window.Notification reports the permission granted and sends each notification to the service's
// "plugin:notification|notify" (title, body and the plain options).
PageScript notification_page_script();
// Isolated-world relay for one web view (document start, top frame only), with the view's label baked in.
std::string bridge_relay_script(std::string_view window_label);
// Isolated-world script that hands one event to the page half.
std::string bridge_event_script(std::string_view event, const nlohmann::json& payload);

struct BridgeMessage {
    std::string window_label;
    std::string page_url;
    std::string command;
    nlohmann::json args;
};

// Reads one relay message (JSON text). Anything malformed is refused with a description.
Expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// The text the native side answers a call with; the page half resolves or rejects with `value` as given.
std::string bridge_reply_text(ReplyKind kind, const nlohmann::json& value);

// Event names pages may listen to: non-empty, letters, digits and "-/:_".
bool is_valid_event_name(std::string_view name);

}  // namespace zelo::shell
