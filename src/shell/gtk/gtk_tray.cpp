// The tray icon with its menu, shown one of two ways: as a StatusNotifierItem on the session bus whenever a
// StatusNotifierWatcher owns its name there (the tray of today's panels, and the only one a Wayland session
// has), and otherwise as a GtkStatusIcon, an XEmbed icon in an X11 system tray. The choice follows the
// watcher: one that appears or restarts later gets the item (again) and the XEmbed icon goes, so there are
// never two icons. Main thread only: the shell's tray operations reach it through call().
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <utility>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "shell/gtk/desktop_entry.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/status_notifier_item.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the only tray icon that gets left clicks and tooltips.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace zelo::gtk {
namespace {

using shell::ShellError;
using shell::TrayEvent;

// ZeloStatusIcon: a GtkStatusIcon that takes its name before it is first shown. gtk_status_icon_set_name on a
// shown icon hides, unrealizes and shows the icon's window again; when the tray had already embedded and
// mapped the first window, mapping the second makes GDK print "gdk_window_thaw_toplevel_updates: assertion
// ... failed" (its count of frozen updates for the new window is one short). The icon is realized in its
// instance init and shown in `constructed`, so the name is set between the two, while nothing has been
// mapped.
struct ZeloStatusIcon {
    GtkStatusIcon parent;
    gchar* early_name;
};
struct ZeloStatusIconClass {
    GtkStatusIconClass parent_class;
};

G_DEFINE_TYPE(ZeloStatusIcon, zelo_status_icon, GTK_TYPE_STATUS_ICON)

enum { kPropEarlyName = 1 };

void zelo_status_icon_set_property(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    auto* self = reinterpret_cast<ZeloStatusIcon*>(object);
    if (id == kPropEarlyName) {
        g_free(self->early_name);
        self->early_name = g_value_dup_string(value);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
}

void zelo_status_icon_constructed(GObject* object) {
    auto* self = reinterpret_cast<ZeloStatusIcon*>(object);
    if (self->early_name != nullptr) {
        gtk_status_icon_set_name(GTK_STATUS_ICON(object), self->early_name);
    }
    G_OBJECT_CLASS(zelo_status_icon_parent_class)->constructed(object);
}

void zelo_status_icon_finalize(GObject* object) {
    g_free(reinterpret_cast<ZeloStatusIcon*>(object)->early_name);
    G_OBJECT_CLASS(zelo_status_icon_parent_class)->finalize(object);
}

void zelo_status_icon_class_init(ZeloStatusIconClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = zelo_status_icon_set_property;
    object_class->constructed = zelo_status_icon_constructed;
    object_class->finalize = zelo_status_icon_finalize;
    g_object_class_install_property(
        object_class, kPropEarlyName,
        g_param_spec_string(
            "early-name", "Early name", "The icon's name, set before the icon is first shown", nullptr,
            static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
}

void zelo_status_icon_init(ZeloStatusIcon* self) {
    self->early_name = nullptr;
}

}  // namespace

// One icon of the program: what the program described (its tooltip kept current), and what shows it.
struct TrayIcon : std::enable_shared_from_this<TrayIcon> {
    shell::TrayDescription description;
    std::string icon_name;  // the icon theme's name for the program's icon, when the theme holds one
    GObjectPtr<GdkPixbuf> pixbuf;
    GObjectPtr<GtkStatusIcon> icon;            // the XEmbed icon, while it is the one shown
    GObjectPtr<GtkWidget> menu;                // none when the description has no items
    GObjectPtr<GDBusConnection> item_bus;      // the item's own connection
    std::unique_ptr<StatusNotifierItem> item;  // made when a watcher is first seen; stays on the bus after
    GObjectPtr<GDBusConnection> bus;           // the session bus, where the watcher is looked for
    guint watch = 0;
    guint fallback = 0;          // the pending switch to the XEmbed icon after the watcher went away
    bool watcher_known = false;  // whether the bus has said yet if a watcher runs
    bool watcher_present = false;
    bool connecting = false;  // the item's connection is being made
    bool said_no_tray = false;

    TrayIcon() = default;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    ~TrayIcon() {
        if (watch != 0) {
            g_bus_unwatch_name(watch);
        }
        if (fallback != 0) {
            g_source_remove(fallback);
        }
        drop_status_icon();
        item.reset();
        if (menu) {
            gtk_widget_destroy(menu.get());  // also its popup window, which holds a reference of its own
        }
    }

    void drop_status_icon() {
        if (icon) {
            g_signal_handlers_disconnect_by_data(icon.get(), this);
            gtk_status_icon_set_visible(icon.get(), FALSE);
            icon.reset();
        }
    }
};

namespace {

constexpr const char* kItemIdKey = "zelo-tray-item-id";

std::optional<shell::MouseButton> mouse_button(guint button) {
    switch (button) {
        case GDK_BUTTON_PRIMARY:
            return shell::MouseButton::Left;
        case GDK_BUTTON_MIDDLE:
            return shell::MouseButton::Middle;
        case GDK_BUTTON_SECONDARY:
            return shell::MouseButton::Right;
        default:
            return std::nullopt;  // back, forward and other extra buttons
    }
}

void deliver(TrayIcon& tray, TrayEvent::Kind kind, shell::MouseButton button, shell::MouseButtonState state) {
    if (tray.description.on_event) {
        tray.description.on_event(TrayEvent{kind, button, state});
    }
}

bool opens_menu(const TrayIcon& tray, shell::MouseButton button) {
    return button == shell::MouseButton::Right ||
           (button == shell::MouseButton::Left &&
            tray.description.menu_trigger == shell::MenuTrigger::LeftOrRightClick);
}

gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto& tray = *static_cast<TrayIcon*>(data);
    if (auto button = mouse_button(event->button)) {
        if (event->type == GDK_BUTTON_PRESS) {
            deliver(tray, TrayEvent::Kind::Click, *button, shell::MouseButtonState::Down);
        } else if (event->type == GDK_2BUTTON_PRESS) {
            deliver(tray, TrayEvent::Kind::DoubleClick, *button, shell::MouseButtonState::Down);
        }
    }
    // Handled: otherwise GtkStatusIcon emits `activate` or `popup-menu` on the press itself, and the menu
    // would open before the button is released, or on a left click.
    return TRUE;
}

gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto& tray = *static_cast<TrayIcon*>(data);
    auto button = mouse_button(event->button);
    if (!button) {
        return TRUE;
    }
    // The icon keeps the pointer grab while the button is down: a press dragged off the icon and released
    // elsewhere is no click.
    if (event->x < 0 || event->y < 0 || event->x >= gdk_window_get_width(event->window) ||
        event->y >= gdk_window_get_height(event->window)) {
        return TRUE;
    }
    deliver(tray, TrayEvent::Kind::Click, *button, shell::MouseButtonState::Up);
    if (tray.menu && opens_menu(tray, *button)) {
        gtk_menu_popup_at_pointer(GTK_MENU(tray.menu.get()), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
}

// Only the keyboard gets here (the menu key on a focused icon): presses never reach the default handler.
void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto& tray = *static_cast<TrayIcon*>(data);
    if (tray.menu) {
        gtk_menu_popup(GTK_MENU(tray.menu.get()), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                       button, time);
    }
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto& tray = *static_cast<TrayIcon*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr && tray.description.on_menu) {
        tray.description.on_menu(id);
    }
}

Expected<GObjectPtr<GdkPixbuf>, ShellError> pixbuf_from(const shell::RgbaImage& image) {
    constexpr std::uint32_t kMaxSide = 4096;
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return make_unexpected(ShellError{"the tray icon's image does not match its size"});
    }
    auto width = static_cast<int>(image.width);
    auto height = static_cast<int>(image.height);
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
    if (!pixbuf) {
        return make_unexpected(ShellError{"no memory for the tray icon's image"});
    }
    // GdkPixbuf rows may be padded; copy row by row.
    auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    std::size_t row_bytes = std::size_t{image.width} * 4;
    for (std::size_t row = 0; row < image.height; ++row) {
        std::memcpy(pixels + row * stride, image.rgba.data() + row * row_bytes, row_bytes);
    }
    return pixbuf;
}

// The title is the icon's human-readable name (the embedded window's WM_NAME), which tray hosts and screen
// readers show and which tells the unread count to anyone outside the program: it follows the tooltip.
void show_tooltip(GtkStatusIcon* icon, const std::string& text) {
    const char* shown = text.empty() ? nullptr : text.c_str();
    gtk_status_icon_set_tooltip_text(icon, shown);
    gtk_status_icon_set_title(icon, shown);
}

std::optional<ShellError> check_description(const shell::TrayDescription& description) {
    if (description.id.empty() || !is_valid_utf8(description.id)) {
        return ShellError{"a tray icon needs an id that is text"};
    }
    if (!is_valid_utf8(description.tooltip)) {
        return ShellError{"the tray icon's tooltip is not UTF-8"};
    }
    for (const auto& item : description.menu) {
        if (!is_valid_utf8(item.text)) {
            return ShellError{"the text of the tray menu item `" + item.id + "` is not UTF-8"};
        }
    }
    return std::nullopt;
}

GObjectPtr<GtkWidget> build_menu(TrayIcon& tray) {
    if (tray.description.menu.empty()) {
        return {};
    }
    auto menu = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (const auto& item : tray.description.menu) {
        // A plain label: the item texts are shown as they are, without mnemonics.
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
        g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &tray);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
    }
    gtk_widget_show_all(menu.get());
    return menu;
}

// How long a watcher that went away may take to come back (a panel restarting) before the XEmbed icon takes
// over: a restart then shows no icon of the other kind for a moment.
constexpr guint kWatcherGraceMs = 2000;

bool display_is_x11() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

// Shows the XEmbed icon, made afresh: an icon hidden and shown again would be mapped twice by the tray.
void show_status_icon(TrayIcon& tray) {
    if (tray.icon) {
        return;
    }
    if (!display_is_x11()) {
        // Wayland has no XEmbed: without a StatusNotifierItem host the program has no icon at all.
        if (!tray.said_no_tray) {
            tray.said_no_tray = true;
            diag_line(
                "no tray icon: this desktop shows tray icons only through a StatusNotifierItem host, and "
                "none is running; start Zelo again to bring its window back");
        }
        return;
    }
    // The name becomes the embedded window's WM_CLASS, by which tools (and tests) find the icon.
    tray.icon = GObjectPtr<GtkStatusIcon>::adopt(GTK_STATUS_ICON(
        g_object_new(zelo_status_icon_get_type(), "early-name", tray.description.id.c_str(), nullptr)));
    auto* icon = tray.icon.get();
    if (tray.pixbuf) {
        gtk_status_icon_set_from_pixbuf(icon, tray.pixbuf.get());
    }
    show_tooltip(icon, tray.description.tooltip);
    g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), &tray);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), &tray);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), &tray);
}

// A click the host reports as done: the press and the release, as the XEmbed icon reports them.
void deliver_click(TrayIcon& tray, shell::MouseButton button) {
    deliver(tray, TrayEvent::Kind::Click, button, shell::MouseButtonState::Down);
    deliver(tray, TrayEvent::Kind::Click, button, shell::MouseButtonState::Up);
}

// The program's own menu at the pointer, for a host that asks the item to show it. X11 only: a Wayland
// client cannot place a popup without a window of its own under the pointer, and hosts there show the
// exported menu themselves.
void pop_up_menu(TrayIcon& tray) {
    if (tray.menu && display_is_x11()) {
        gtk_menu_popup(GTK_MENU(tray.menu.get()), nullptr, nullptr, nullptr, nullptr, 0,
                       gtk_get_current_event_time());
    }
}

StatusNotifierHandlers item_handlers(TrayIcon& tray) {
    StatusNotifierHandlers handlers;
    handlers.activate = [&tray] {
        deliver_click(tray, shell::MouseButton::Left);
        if (opens_menu(tray, shell::MouseButton::Left)) {
            pop_up_menu(tray);
        }
    };
    handlers.secondary_activate = [&tray] { deliver_click(tray, shell::MouseButton::Middle); };
    handlers.context_menu = [&tray] {
        deliver_click(tray, shell::MouseButton::Right);
        pop_up_menu(tray);
    };
    handlers.menu_item = [&tray](const std::string& id) {
        if (tray.description.on_menu) {
            tray.description.on_menu(id);
        }
    };
    return handlers;
}

// Puts the item on its own connection BUS, and has it shown when a watcher runs.
void publish_item(TrayIcon& tray, GDBusConnection* bus) {
    StatusNotifierLook look;
    look.id = tray.description.id;
    look.icon_name = tray.icon_name;
    if (tray.description.icon) {
        look.pixmaps.push_back(argb_pixmap_from(*tray.description.icon));
    }
    look.menu = tray.description.menu;
    auto item =
        StatusNotifierItem::publish(bus, std::move(look), tray.description.tooltip, item_handlers(tray));
    if (!item) {
        diag_line(item.error().message);
        show_status_icon(tray);
        return;
    }
    tray.item = std::move(*item);
    if (tray.watcher_present) {
        tray.item->register_with_watcher();
        tray.drop_status_icon();
    }
}

// DATA: a std::weak_ptr<TrayIcon> of its own.
void on_item_connection(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<TrayIcon>> weak(static_cast<std::weak_ptr<TrayIcon>*>(data));
    GErrorPtr error;
    auto bus =
        GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, error.out()));
    auto held = weak->lock();
    if (!held) {
        return;
    }
    auto& tray = *held;
    tray.connecting = false;
    if (!bus) {
        diag_line("the tray icon could not connect to the session bus: " + error.message());
        show_status_icon(tray);
        return;
    }
    tray.item_bus = std::move(bus);
    publish_item(tray, tray.item_bus.get());
}

// Each item gets a connection of its own: hosts find an item at the standard paths of the connection that
// owns its name, so the objects of two items (two icons of one program) could not share one.
void connect_item(TrayIcon& tray) {
    GErrorPtr error;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (address.get() == nullptr) {
        diag_line("the tray icon could not connect to the session bus: " + error.message());
        show_status_icon(tray);
        return;
    }
    tray.connecting = true;
    g_dbus_connection_new_for_address(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, on_item_connection, new std::weak_ptr<TrayIcon>(tray.shared_from_this()));
}

void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto& tray = *static_cast<TrayIcon*>(data);
    tray.watcher_known = true;
    tray.watcher_present = true;
    if (tray.fallback != 0) {
        g_source_remove(std::exchange(tray.fallback, 0));
    }
    if (tray.item) {
        // Also when the watcher restarted: the new one knows no items.
        tray.item->register_with_watcher();
        tray.drop_status_icon();
    } else if (!tray.connecting) {
        connect_item(tray);  // shown once it is on the bus
    }
}

void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto& tray = *static_cast<TrayIcon*>(data);
    tray.watcher_present = false;
    if (!tray.watcher_known) {
        tray.watcher_known = true;  // none at start: the XEmbed icon, at once
        show_status_icon(tray);
        return;
    }
    if (tray.fallback == 0 && !tray.icon) {
        tray.fallback = g_timeout_add(
            kWatcherGraceMs,
            [](gpointer late) -> gboolean {
                auto& waiting = *static_cast<TrayIcon*>(late);
                waiting.fallback = 0;
                show_status_icon(waiting);
                return G_SOURCE_REMOVE;
            },
            &tray);
    }
}

// DATA: a std::weak_ptr<TrayIcon> of its own.
void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<TrayIcon>> weak(static_cast<std::weak_ptr<TrayIcon>*>(data));
    GErrorPtr error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    auto held = weak->lock();
    if (!held) {
        return;  // the tray is gone
    }
    auto& tray = *held;
    if (!bus) {
        // No session bus, so no watcher either.
        tray.watcher_known = true;
        show_status_icon(tray);
        return;
    }
    tray.bus = std::move(bus);
    auto* connection = tray.bus.get();
    // One of the two callbacks comes soon after, telling whether a watcher runs now.
    tray.watch =
        g_bus_watch_name_on_connection(connection, kStatusNotifierWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, &tray, nullptr);
}

}  // namespace

Expected<shell::TrayRef, ShellError> GtkShell::build_tray(shell::TrayDescription description) {
    return call([this, &description]() -> Expected<shell::TrayRef, ShellError> {
        if (auto refused = check_description(description)) {
            return make_unexpected(*refused);
        }
        if (m_trays.find(description.id) != m_trays.end()) {
            return make_unexpected(
                ShellError{"a tray icon with the id `" + description.id + "` already exists"});
        }
        GObjectPtr<GdkPixbuf> pixbuf;
        if (description.icon) {
            auto made = pixbuf_from(*description.icon);
            if (!made) {
                return make_unexpected(made.error());
            }
            pixbuf = std::move(*made);
        }

        auto tray = std::make_shared<TrayIcon>();
        tray->description = std::move(description);
        tray->pixbuf = std::move(pixbuf);
        const auto& id = tray->description.id;
        tray->menu = build_menu(*tray);
        auto icon_name = desktop_entry_id(m_context.config.identifier);
        if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name.c_str()) != FALSE) {
            tray->icon_name = std::move(icon_name);
        }
        // Nothing is shown until the session bus says whether a watcher runs, which it does within a turn or
        // two of the main loop.
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new std::weak_ptr<TrayIcon>(tray));
        m_trays.emplace(id, tray);
        {
            const std::lock_guard lock(m_tooltips_mutex);
            m_shown_tooltips.insert_or_assign(id, tray->description.tooltip);
        }
        return shell::TrayRef{id};
    });
}

std::optional<shell::TrayRef> GtkShell::find_tray(std::string_view id) {
    // Trays are never removed, so the tooltips' map knows every tray without a trip to the main thread.
    const std::lock_guard lock(m_tooltips_mutex);
    if (m_shown_tooltips.find(id) == m_shown_tooltips.end()) {
        return std::nullopt;
    }
    return shell::TrayRef{std::string(id)};
}

Expected<void, ShellError> GtkShell::set_tray_tooltip(const shell::TrayRef& tray, const std::string& text) {
    {
        const std::lock_guard lock(m_tooltips_mutex);
        if (auto shown = m_shown_tooltips.find(tray.id);
            shown != m_shown_tooltips.end() && shown->second == text) {
            return {};
        }
    }
    return call([&]() -> Expected<void, ShellError> {
        auto found = m_trays.find(tray.id);
        if (found == m_trays.end()) {
            return make_unexpected(ShellError{"tray icon not found: " + tray.id});
        }
        if (!is_valid_utf8(text)) {
            return make_unexpected(ShellError{"the tray icon's tooltip is not UTF-8"});
        }
        auto& shown = *found->second;
        shown.description.tooltip = text;
        if (shown.icon) {
            show_tooltip(shown.icon.get(), text);
        }
        if (shown.item) {
            shown.item->set_tooltip(text);
        }
        const std::lock_guard lock(m_tooltips_mutex);
        m_shown_tooltips.insert_or_assign(tray.id, text);
        return {};
    });
}

Expected<std::string, ShellError> GtkShell::tray_tooltip(const shell::TrayRef& tray) {
    return call([&]() -> Expected<std::string, ShellError> {
        auto found = m_trays.find(tray.id);
        if (found == m_trays.end()) {
            return make_unexpected(ShellError{"tray icon not found: " + tray.id});
        }
        // As the XEmbed icon shows it, when that is the icon shown; else as the item carries it.
        const auto& shown = *found->second;
        if (shown.icon) {
            return GCharPtr(gtk_status_icon_get_tooltip_text(shown.icon.get())).str();
        }
        return shown.item ? shown.item->tooltip() : shown.description.tooltip;
    });
}

}  // namespace zelo::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
