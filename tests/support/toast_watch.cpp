/*
 * Watches the session bus as a D-Bus monitor, records each Notify call and the id the notification
 * daemon answers with, and reads back how dunst shows a toast. A GDBus filter on the monitor
 * connection runs on GDBus's thread and fills a shared Seen under its mutex. record_notify appends
 * a toast plus a pending entry keyed by sender and serial, and record_answer matches the daemon's
 * method return against that entry to set the id. A second, ordinary connection makes the calls to
 * the daemon. wait_for_toast waits on the condition variable for a matching toast with an id,
 * closes it, then polls the daemon's history until its text appears or the deadline passes.
 */
#include "support/toast_watch.hpp"

#include <gio/gio.h>
#include <pango/pango.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "support/session_bus.hpp"

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kBusDriver = "org.freedesktop.DBus";

// One Notify call seen on the bus, and the id the daemon answered with once it did.
struct SentToast {
    std::string summary;
    std::string body;  // as sent, markup escaped
    std::string app_name;
    std::string desktop_entry;
    // Only wait_for_toast's matching needs this: a toast without an id is never returned, since
    // closing and history lookup go by id.
    std::optional<std::uint32_t> id;
};

// What the monitor connection's filter, which runs on GDBus's own thread, shares with the test's thread.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    // Only appended to, never erased, so the indexes stored in pending stay valid.
    std::vector<SentToast> toasts;
    // Calls waiting for their answer, by caller's unique name and serial.
    std::map<std::pair<std::string, std::uint32_t>, std::size_t> pending;
};

using Connection = SessionBusConnection;
using Variant = VariantPtr;

Expected<Connection, ToastWatchError> connect_to_session_bus() {
    auto connection = open_session_bus();
    if (!connection) {
        return make_unexpected(ToastWatchError{connection.error()});
    }
    return std::move(*connection);
}

void record_notify(Seen& seen, GDBusMessage* message) {
    GVariant* body = g_dbus_message_get_body(message);
    // The Notify signature: app name, replaces id, icon, summary, body, actions, hints, timeout; a
    // body of any other type is ignored.
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
        return;
    }
    const gchar* app_name = nullptr;
    const gchar* summary = nullptr;
    const gchar* text = nullptr;
    GVariant* hints = nullptr;
    // "&s" borrows strings from the message body, so they are copied into SentToast at once;
    // "@a{sv}" gives hints a new reference that must be unreffed; nullptr skips the unused fields.
    g_variant_get(body, "(&su&s&s&sas@a{sv}i)", &app_name, nullptr, nullptr, &summary, &text, nullptr, &hints,
                  nullptr);
    SentToast toast{summary, text, app_name, "", std::nullopt};
    const gchar* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) {
        toast.desktop_entry = entry;
    }
    g_variant_unref(hints);
    const char* sender = g_dbus_message_get_sender(message);
    std::lock_guard hold(seen.lock);
    seen.toasts.push_back(std::move(toast));
    // The answer names this caller as destination and this serial as reply serial, which
    // record_answer looks up; a missing sender becomes "".
    seen.pending[{sender != nullptr ? sender : "", g_dbus_message_get_serial(message)}] =
        seen.toasts.size() - 1;
    seen.changed.notify_all();
}

void record_answer(Seen& seen, GDBusMessage* message) {
    GVariant* body = g_dbus_message_get_body(message);
    // For a method return the destination is the original caller's unique name, the same string
    // record_notify keyed by.
    const char* caller = g_dbus_message_get_destination(message);
    if (body == nullptr || caller == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
        return;
    }
    std::lock_guard hold(seen.lock);
    // Returns from the daemon to calls other than a recorded Notify find no entry and are dropped.
    auto call = seen.pending.find({caller, g_dbus_message_get_reply_serial(message)});
    if (call == seen.pending.end()) {
        return;
    }
    std::uint32_t id = 0;
    g_variant_get(body, "(u)", &id);
    seen.toasts[call->second].id = id;
    seen.pending.erase(call);
    seen.changed.notify_all();
}

// Runs on GDBus's thread. Every monitored message is consumed here: a monitor must never answer one (the
// bus would drop it), and GDBus would answer a method call that no object of this connection handles.
GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    const char* sender = g_dbus_message_get_sender(message);
    if (!incoming || g_strcmp0(sender, kBusDriver) == 0) {
        return message;  // this connection's own traffic with the bus, e.g. the answer to BecomeMonitor
    }
    // data is the heap-held shared_ptr handed over in start(), hence the double dereference.
    auto& seen = **static_cast<std::shared_ptr<Seen>*>(data);
    switch (g_dbus_message_get_message_type(message)) {
        case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
            if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
                record_notify(seen, message);
            }
            break;
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
            record_answer(seen, message);
            break;
        default:
            break;
    }
    // The filter holds the message's reference; unreffing it and returning nullptr drops the
    // message so GDBus neither dispatches nor answers it.
    g_object_unref(message);
    return nullptr;
}

// The characters dunst puts on screen for its formatted MARKUP.
std::string rendered_text(const char* markup) {
    gchar* text = nullptr;
    // With no accelerator character, the tags are stripped into text; markup that does not parse
    // is returned as given.
    if (!pango_parse_markup(markup, -1, 0, nullptr, &text, nullptr, nullptr)) {
        return markup;
    }
    std::string result = text;
    g_free(text);
    return result;
}

// The formatted text of the toast with ID in dunst's history, if it is there yet.
std::optional<std::string> history_message(GDBusConnection* bus, std::uint32_t id) {
    // A synchronous call over the ordinary connection with a 5 s timeout; any failure counts as
    // "not in the history yet".
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kNotifications, kNotificationsPath, "org.dunstproject.cmd0", "NotificationListHistory", nullptr,
        G_VARIANT_TYPE("(aa{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    Variant owned(reply);
    GVariantIter* entries = nullptr;
    g_variant_get(reply, "(aa{sv})", &entries);
    std::optional<std::string> found;
    // The loop runs over every entry even after a match, so each entry's Variant is released; the
    // first entry with the id wins.
    while (GVariant* next = g_variant_iter_next_value(entries)) {
        Variant entry(next);
        // The history stores the id as a signed 32-bit integer, cast here to compare with the
        // unsigned Notify id.
        gint32 entry_id = 0;
        const gchar* message = nullptr;
        if (!found && g_variant_lookup(entry.get(), "id", "i", &entry_id) &&
            static_cast<std::uint32_t>(entry_id) == id &&
            g_variant_lookup(entry.get(), "message", "&s", &message)) {
            found = message;
        }
    }
    g_variant_iter_free(entries);
    return found;
}

}  // namespace

struct ToastWatch::State {
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    Connection monitor;
    Connection bus;  // for calls to the daemon: a monitor may not send any
    guint filter = 0;

    // Removing the filter stops on_message on this connection; Seen itself stays alive through the
    // filter's own shared_ptr until GDBus frees it.
    ~State() {
        if (monitor) {
            g_dbus_connection_remove_filter(monitor.get(), filter);
        }
    }
};

ToastWatch::ToastWatch(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ToastWatch::ToastWatch(ToastWatch&& other) noexcept = default;
ToastWatch& ToastWatch::operator=(ToastWatch&& other) noexcept = default;
ToastWatch::~ToastWatch() = default;

Expected<ToastWatch, ToastWatchError> ToastWatch::start() {
    auto state = std::make_unique<State>();
    // Both connections are opened before either is checked; when both fail, the bus connection's
    // error is the one returned.
    auto bus = connect_to_session_bus();
    auto monitor = connect_to_session_bus();
    if (!bus || !monitor) {
        return make_unexpected(!bus ? bus.error() : monitor.error());
    }
    state->bus = std::move(*bus);
    state->monitor = std::move(*monitor);
    // The filter's data is freed by GDBus once the filter can no longer run.
    state->filter =
        g_dbus_connection_add_filter(state->monitor.get(), on_message, new std::shared_ptr<Seen>(state->seen),
                                     [](gpointer data) { delete static_cast<std::shared_ptr<Seen>*>(data); });

    // Two match rules: Notify calls to the notification interface, and every method return the
    // notification service sends, which includes Notify's answers.
    GVariantBuilder rules;
    g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&rules, "s",
                          "type='method_call',interface='org.freedesktop.Notifications',member='Notify'");
    g_variant_builder_add(&rules, "s", "type='method_return',sender='org.freedesktop.Notifications'");
    GError* error = nullptr;
    // After BecomeMonitor succeeds, the connection only receives; any call to the daemon has to go
    // through state->bus.
    GVariant* reply = g_dbus_connection_call_sync(state->monitor.get(), kBusDriver, "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                  g_variant_new("(asu)", &rules, 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        // Returning here destroys state, whose destructor removes the filter already added.
        return make_unexpected(ToastWatchError{"cannot watch the session bus: " + take_error_text(error)});
    }
    g_variant_unref(reply);
    return ToastWatch(std::move(state));
}

std::vector<std::string> ToastWatch::titles() const {
    Seen& seen = *m_state->seen;
    std::lock_guard hold(seen.lock);
    std::vector<std::string> titles;
    for (const auto& toast : seen.toasts) {
        titles.push_back(toast.summary);
    }
    return titles;
}

std::optional<ShownToast> ToastWatch::wait_for_toast(std::string_view title,
                                                     std::chrono::milliseconds timeout,
                                                     std::string_view body_part) {
    // One deadline covers both the wait for the Notify answer and the history polling below.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Seen& seen = *m_state->seen;
    std::optional<SentToast> sent;
    {
        std::unique_lock hold(seen.lock);
        // The predicate is rechecked on every notify_all; toasts recorded before this call count
        // too, and the earliest match wins. An empty body_part matches every body, since find("")
        // returns 0.
        seen.changed.wait_until(hold, deadline, [&] {
            for (const auto& toast : seen.toasts) {
                if (toast.summary == title && toast.id && toast.body.find(body_part) != std::string::npos) {
                    sent = toast;
                    return true;
                }
            }
            return false;
        });
    }
    if (!sent) {
        return std::nullopt;
    }
    // A failed close is not reported; the toast then never reaches the history and the polling
    // below times out.
    GVariant* closed = g_dbus_connection_call_sync(
        m_state->bus.get(), kNotifications, kNotificationsPath, kNotifications, "CloseNotification",
        g_variant_new("(u)", *sent->id), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (closed != nullptr) {
        g_variant_unref(closed);
    }
    while (true) {
        // The history is read once more before the deadline check, so even a spent timeout gets
        // one look.
        if (auto message = history_message(m_state->bus.get(), *sent->id)) {
            // The session's format puts the summary on the first line and the body after it.
            std::string text = rendered_text(message->c_str());
            // For example "Title\nBody text" gives summary "Title" and body "Body text"; with no
            // newline the whole text is the summary and the body is empty.
            auto newline = text.find('\n');
            ShownToast shown;
            shown.summary = text.substr(0, newline);
            shown.body = newline == std::string::npos ? "" : text.substr(newline + 1);
            shown.app_name = sent->app_name;
            shown.desktop_entry = sent->desktop_entry;
            return shown;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace zelo::test
