#include "shell/gtk/view_behaviour.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/asset_origin.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/graphics_acceleration.hpp"
#include "shell/load_error_page.hpp"
#include "shell/view_zoom.hpp"

namespace zelo::gtk {
namespace {

enum class ViewKey { Reload, Back, Forward, ZoomIn, ZoomOut, ZoomReset };

std::optional<ViewKey> view_key(const GdkEventKey& key) {
    const guint modifiers = key.state & gtk_accelerator_get_default_mod_mask();
    // "+" is a shifted key on most layouts, so Shift may come with Ctrl for the zoom keys.
    const bool ctrl = (modifiers & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK;
    switch (key.keyval) {
        case GDK_KEY_F5:
            return modifiers == 0 ? std::optional(ViewKey::Reload) : std::nullopt;
        case GDK_KEY_r:
        case GDK_KEY_R:
            return modifiers == GDK_CONTROL_MASK ? std::optional(ViewKey::Reload) : std::nullopt;
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            return modifiers == GDK_MOD1_MASK ? std::optional(ViewKey::Back) : std::nullopt;
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            return modifiers == GDK_MOD1_MASK ? std::optional(ViewKey::Forward) : std::nullopt;
        case GDK_KEY_Back:
            return ViewKey::Back;
        case GDK_KEY_Forward:
            return ViewKey::Forward;
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            return ctrl ? std::optional(ViewKey::ZoomIn) : std::nullopt;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            return ctrl ? std::optional(ViewKey::ZoomOut) : std::nullopt;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            return ctrl ? std::optional(ViewKey::ZoomReset) : std::nullopt;
        default:
            return std::nullopt;
    }
}

void zoom(WebKitWebView* view, shell::ZoomStep step) {
    webkit_web_view_set_zoom_level(view, shell::zoom_level_after(step, webkit_web_view_get_zoom_level(view)));
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    const auto key = view_key(*event);
    if (!key) {
        return FALSE;
    }
    switch (*key) {
        case ViewKey::Reload:
            // On the error page this is a new attempt at the URL that failed: the page stands in for it.
            webkit_web_view_reload(view);
            break;
        case ViewKey::Back:
            webkit_web_view_go_back(view);
            break;
        case ViewKey::Forward:
            webkit_web_view_go_forward(view);
            break;
        case ViewKey::ZoomIn:
            zoom(view, shell::ZoomStep::In);
            break;
        case ViewKey::ZoomOut:
            zoom(view, shell::ZoomStep::Out);
            break;
        case ViewKey::ZoomReset:
            zoom(view, shell::ZoomStep::Reset);
            break;
    }
    return TRUE;
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer) {
    // A navigation stopped on purpose (by a newer one, by the navigation rules, or because it turned into a
    // download) leaves the page as it is.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return FALSE;
    }
    const std::string uri = failing_uri != nullptr ? failing_uri : "";
    const auto page = shell::load_error_page(uri, error != nullptr ? error->message : "");
    // The page takes the failed URL's place in the history, so reloading it tries that URL again. Its
    // document lives at the failed URL, which gives it nothing that URL did not have; only when the program's
    // own origin failed does it live nowhere instead, so that the bridge (kept to that origin) stays off it.
    const char* base = shell::is_app_asset_url(uri) ? nullptr : uri.c_str();
    webkit_web_view_load_alternate_html(view, page.c_str(), uri.c_str(), base);
    return TRUE;
}

// The sign-in page's background at its top (web/signin.css), light and dark.
constexpr GdkRGBA kCreamLight{0xfa / 255.0, 0xf6 / 255.0, 0xee / 255.0, 1.0};
constexpr GdkRGBA kCreamDark{0x1e / 255.0, 0x1b / 255.0, 0x16 / 255.0, 1.0};

// The engine tells pages to prefer dark by the same signs: the application's dark preference, a dark theme
// name, or a dark variant forced through GTK_THEME.
bool desktop_prefers_dark() {
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                 "gtk-theme-name", &theme, nullptr);
    const std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    const char* forced = std::getenv("GTK_THEME");
    return prefer_dark != FALSE || name.ends_with("-dark") || name.ends_with("-Dark") ||
           (forced != nullptr && std::string(forced).ends_with(":dark"));
}

}  // namespace

WebKitSettings* new_view_settings() {
    // Read once: the machine's graphics do not change while the program runs, and every view must agree.
    static const Acceleration acceleration = choose_acceleration(read_graphics_facts());
    auto* settings = webkit_settings_new();
    if (acceleration == Acceleration::Never) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    return settings;
}

void use_page_background(GtkWidget* window, WebKitWebView* view) {
    const GdkRGBA& colour = desktop_prefers_dark() ? kCreamDark : kCreamLight;
    webkit_web_view_set_background_color(view, &colour);
    GCharPtr css(gdk_rgba_to_string(&colour));
    const std::string rule = std::string("window { background-color: ") + css.get() + "; }";
    auto* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void add_view_keys(GtkWidget* window, WebKitWebView* view) {
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), view);
}

void show_error_page_on_failed_loads(WebKitWebView* view) {
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
}

}  // namespace zelo::gtk
