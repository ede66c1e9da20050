// libFuzzer target for the native side of the page bridge: relay messages are page-controlled text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "shell/page_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = zelo::shell::parse_bridge_message(text);
    if (!message) {
        return 0;
    }
    // What was accepted can be written again and reads back the same.
    nlohmann::json again = {{"label", message->window_label},
                            {"url", message->page_url},
                            {"cmd", message->command},
                            {"args", message->args}};
    auto reread = zelo::shell::parse_bridge_message(zelo::write_json(again));
    if (!reread || reread->window_label != message->window_label || reread->page_url != message->page_url ||
        reread->command != message->command || reread->args != message->args) {
        __builtin_trap();
    }
    // Anything a page sent can travel back to it as a reply or an event payload without breaking the script.
    auto reply =
        zelo::read_json(zelo::shell::bridge_reply_text(zelo::shell::ReplyKind::Resolve, message->args));
    if (!reply || (*reply)["value"] != message->args) {
        __builtin_trap();
    }
    auto script = zelo::shell::bridge_event_script(message->command, message->args);
    auto open = script.find("deliver(");
    auto close = script.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        __builtin_trap();
    }
    open += 8;
    auto literal = zelo::read_json(std::string_view(script).substr(open, close - open));
    if (!literal || !literal->is_string() || !zelo::read_json(literal->get<std::string>())) {
        __builtin_trap();
    }
    zelo::shell::bridge_relay_script(message->window_label);
    return 0;
}
