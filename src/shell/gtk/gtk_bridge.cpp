// The native half of the page bridge: judging page calls against the command grants, routing them, answering
// them.
#include <utility>

#include "base/diag.hpp"
#include "base/json.hpp"
#include "shell/asset_origin.hpp"
#include "shell/command_grants.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/page_bridge.hpp"

namespace zelo::gtk {
namespace {

std::string not_found(const std::string& command) {
    return "Command " + command + " not found";
}

// Answers one page call on the main thread. The reply object of the engine is kept until then; a reply to a
// page that has navigated away or closed is dropped by the engine.
shell::CommandReply::Sink reply_sink(GtkShell& shell, WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    struct Held {
        Held(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), js(c) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        WebKitScriptMessageReply* reply;
        JSCContext* js;
        ~Held() {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        }
    };
    auto held = std::make_shared<Held>(reply, js);
    // The engine's objects are released on the main thread only: the sink hands its reference to the posted
    // answer, which the main loop runs and frees.
    return [&shell, held = std::move(held)](shell::ReplyKind kind, nlohmann::json value) mutable {
        shell.post([held = std::move(held), kind, value = std::move(value)] {
            auto text = shell::bridge_reply_text(kind, value);
            auto* answer = jsc_value_new_string(held->js, text.c_str());
            webkit_script_message_reply_return_value(held->reply, answer);
            g_object_unref(answer);
        });
    };
}

}  // namespace

void GtkShell::handle_bridge_message(WebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    if (!jsc_value_is_string(message)) {
        webkit_script_message_reply_return_error_message(reply, "unreadable bridge message");
        return;
    }
    GCharPtr text(jsc_value_to_string(message));
    auto parsed = shell::parse_bridge_message(text.get() != nullptr ? text.get() : "");
    // The relay of this view carries this view's label; any other label did not come from it.
    if (!parsed || parsed->window_label != window.ref.label) {
        webkit_script_message_reply_return_error_message(reply, "unreadable bridge message");
        return;
    }
    shell::CommandCall call;
    call.name = std::move(parsed->command);
    call.args = std::move(parsed->args);
    call.origin =
        shell::CallOrigin{window.ref.label, parsed->page_url, shell::is_app_asset_url(parsed->page_url)};
    call.reply = shell::CommandReply(call.name, reply_sink(*this, reply, jsc_value_get_context(message)));

    // Nothing runs before the grants have judged the call: a remote page reaches no command at all unless
    // the grants name it.
    auto route = shell::check_page_call(m_context.grants, call.origin, call.name);
    if (!route) {
        call.reply.reject(std::move(route.error()));
        return;
    }
    if (*route == shell::CallRoute::Shell) {
        handle_core_command(window, call);
        return;
    }
    if (!m_command_handler || !m_command_handler(*this, call)) {
        call.reply.reject(not_found(call.name));
    }
}

void GtkShell::handle_core_command(WebWindow& window, shell::CommandCall& call) {
    auto event = json_string(call.args, "event");
    if (call.name == "plugin:event|listen") {
        const auto* handler = json_object_member(call.args, "handler");
        if (!event || !shell::is_valid_event_name(*event)) {
            call.reply.reject("invalid args `event` for command `listen`: expected a valid event name");
            return;
        }
        if (handler == nullptr || !handler->is_number_integer()) {
            call.reply.reject("invalid args `handler` for command `listen`: expected an integer");
            return;
        }
        std::string name(*event);
        window.subscriptions.emplace(name, handler->get<std::int64_t>());
        call.reply.resolve(*handler);
        flush_pending(window, name);
        return;
    }
    if (call.name == "plugin:event|unlisten") {
        const auto* id = json_object_member(call.args, "eventId");
        if (event && id != nullptr && id->is_number_integer()) {
            window.subscriptions.erase({std::string(*event), id->get<std::int64_t>()});
        }
        call.reply.resolve(nullptr);
        return;
    }
    if (call.name == "plugin:opener|open_url") {
        open_url_for_page(call);
        return;
    }
    if (call.name == "plugin:notification|notify") {
        notify_for_page(call);
        return;
    }
    // The grants decide which pages get here; those may always notify, without asking the user.
    if (call.name == "plugin:notification|is_permission_granted") {
        call.reply.resolve(true);
        return;
    }
    if (call.name == "plugin:notification|request_permission") {
        call.reply.resolve("granted");
        return;
    }
    call.reply.reject(not_found(call.name));
}

void GtkShell::notify_for_page(shell::CommandCall& call) {
    auto title = json_string(call.args, "title");
    if (!title) {
        call.reply.reject("invalid args `title` for command `notify`: expected a string");
        return;
    }
    const auto* body = json_object_member(call.args, "body");
    if (body != nullptr && !body->is_null() && !body->is_string()) {
        call.reply.reject("invalid args `body` for command `notify`: expected a string");
        return;
    }
    shell::Toast toast{std::string(*title),
                       body != nullptr && body->is_string() ? body->get<std::string>() : ""};
    // Showing waits for the notification daemon, which the main thread never does.
    auto reply = std::make_shared<shell::CommandReply>(std::move(call.reply));
    spawn_task("page-toast", [this, toast = std::move(toast), reply] {
        auto shown = show_toast(toast);
        if (shown) {
            reply->resolve(nullptr);
        } else {
            reply->reject(shown.error().text());
        }
    });
}

void GtkShell::open_url_for_page(shell::CommandCall& call) {
    auto url = json_string(call.args, "url");
    if (!url) {
        call.reply.reject("invalid args `url` for command `open_url`: expected a string");
        return;
    }
    // "with" names an application elsewhere; here the desktop's default handler is the only one.
    if (const auto* with = json_object_member(call.args, "with");
        with != nullptr && !with->is_null() && !with->is_string()) {
        call.reply.reject("invalid args `with` for command `open_url`: expected a string");
        return;
    }
    // The grants let the page call the opener at all; its scope says which URLs it may hand to the desktop.
    const auto scope = m_context.grants.global_scopes.find("opener");
    if (scope == m_context.grants.global_scopes.end() || !shell::scope_allows(scope->second, "url", *url)) {
        call.reply.reject("Not allowed to open url " + std::string(*url));
        return;
    }
    auto opened = open_url_in_browser(std::string(*url));
    if (!opened) {
        call.reply.reject(opened.error().text());
        return;
    }
    call.reply.resolve(nullptr);
}

}  // namespace zelo::gtk
