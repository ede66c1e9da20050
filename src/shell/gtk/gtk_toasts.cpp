// Toasts through the desktop's notification service (libnotify). Any thread but the main one: showing a toast
// is a D-Bus call that waits for the notification daemon.
#include <libnotify/notify.h>

#include "base/guarded.hpp"
#include "base/text.hpp"
#include "shell/gtk/desktop_entry.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace zelo::gtk {
namespace {

using shell::ShellError;

// libnotify keeps its application name, its D-Bus proxy and the server's capabilities in process globals
// without locks of its own, so every use of it goes through this one lock.
struct NotifyLibrary {
    bool initialised = false;
    std::optional<bool> body_markup;  // asked once the daemon first answers
};

Guarded<NotifyLibrary>& notify_library() {
    static Guarded<NotifyLibrary> library;
    return library;
}

// Asked through D-Bus directly: libnotify's own question prints a warning of its own when no daemon runs,
// while a missing daemon is the caller's to report.
Expected<bool, ShellError> ask_body_markup() {
    GErrorPtr error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        return make_unexpected(ShellError{error.message()});
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
    if (reply == nullptr) {
        return make_unexpected(ShellError{error.message()});
    }
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    bool markup = false;
    const gchar* cap = nullptr;
    while (g_variant_iter_next(caps, "&s", &cap)) {
        markup = markup || g_strcmp0(cap, "body-markup") == 0;
    }
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    return markup;
}

// The body as the daemon must receive it to show exactly these characters: a daemon that reads markup in
// bodies would otherwise take "<b>" for bold and drop a stray "&".
Expected<std::string, ShellError> body_text(NotifyLibrary& library, const std::string& body) {
    if (!library.body_markup) {
        auto markup = ask_body_markup();
        if (!markup) {
            return make_unexpected(markup.error());  // no daemon yet: asked again next time
        }
        library.body_markup = *markup;
    }
    if (!*library.body_markup) {
        return body;
    }
    return GCharPtr(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()))).str();
}

}  // namespace

Expected<void, ShellError> GtkShell::show_toast(const shell::Toast& toast) {
    // GLib asserts on invalid UTF-8 in D-Bus strings; refuse it here with a readable reason.
    if (!is_valid_utf8(toast.title)) {
        return make_unexpected(ShellError{"the toast's title is not UTF-8"});
    }
    if (!is_valid_utf8(toast.body)) {
        return make_unexpected(ShellError{"the toast's body is not UTF-8"});
    }
    return notify_library().with([&](NotifyLibrary& library) -> Expected<void, ShellError> {
        if (!library.initialised) {
            if (!notify_init(m_context.config.product_name.c_str())) {
                return make_unexpected(ShellError{"the notification library could not start"});
            }
            library.initialised = true;
        }
        // The summary is plain text by the notification protocol; only the body may be read as markup.
        const auto body = body_text(library, toast.body);
        if (!body) {
            return make_unexpected(body.error());
        }
        auto notification = GObjectPtr<NotifyNotification>::adopt(
            notify_notification_new(toast.title.c_str(), body->empty() ? nullptr : body->c_str(), nullptr));
        // Desktops name the sender and pick its icon by the desktop entry the program installs.
        notify_notification_set_hint_string(notification.get(), "desktop-entry",
                                            desktop_entry_id(m_context.config.identifier).c_str());
        GErrorPtr error;
        const bool shown = notify_notification_show(notification.get(), error.out());
        // A shown notification listens to the daemon's signals, which the library's proxy delivers on the main
        // loop; it is let go there too, so that it is never freed while its handler runs.
        post([held = std::make_shared<GObjectPtr<NotifyNotification>>(std::move(notification))] {});
        if (!shown) {
            return make_unexpected(ShellError{error.message()});
        }
        return {};
    });
}

}  // namespace zelo::gtk
