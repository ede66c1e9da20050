// The tray icon on GtkStatusIcon (an XEmbed icon in the system tray) with its menu. Main thread only: the
// shell's tray operations reach it through call().
#include <gtk/gtk.h>

#include <cstring>

#include "base/text.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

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

// One icon of the program: what the program described, and the GTK objects made from it.
struct TrayIcon {
    shell::TrayDescription description;
    GObjectPtr<GtkStatusIcon> icon;
    GObjectPtr<GtkWidget> menu;  // none when the description has no items

    TrayIcon() = default;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    ~TrayIcon() {
        if (icon) {
            g_signal_handlers_disconnect_by_data(icon.get(), this);
            gtk_status_icon_set_visible(icon.get(), FALSE);
        }
        if (menu) {
            gtk_widget_destroy(menu.get());  // also its popup window, which holds a reference of its own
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
        const auto& id = tray->description.id;
        tray->menu = build_menu(*tray);
        // The name becomes the embedded window's WM_CLASS, by which tools (and tests) find the icon.
        tray->icon = GObjectPtr<GtkStatusIcon>::adopt(
            GTK_STATUS_ICON(g_object_new(zelo_status_icon_get_type(), "early-name", id.c_str(), nullptr)));
        auto* icon = tray->icon.get();
        if (pixbuf) {
            gtk_status_icon_set_from_pixbuf(icon, pixbuf.get());
        }
        show_tooltip(icon, tray->description.tooltip);
        g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), tray.get());
        g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), tray.get());
        g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), tray.get());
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
        show_tooltip(found->second->icon.get(), text);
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
        return GCharPtr(gtk_status_icon_get_tooltip_text(found->second->icon.get())).str();
    });
}

}  // namespace zelo::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
