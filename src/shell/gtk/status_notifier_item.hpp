// The tray icon as a StatusNotifierItem: the item (org.kde.StatusNotifierItem) at /StatusNotifierItem and its
// menu (com.canonical.dbusmenu) at /MenuBar, on the session bus under a name of its own, shown by whatever
// tray host the desktop runs once it is registered with org.kde.StatusNotifierWatcher. This is how panels
// that have no XEmbed tray (and every Wayland session) show tray icons. Main thread only: the bus calls it
// gets are handled on the thread that published it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace zelo::gtk {

inline constexpr const char* kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kStatusNotifierMenuPath = "/MenuBar";

// One image of the icon: ARGB32 pixels in network byte order (A, R, G, B bytes), as the item's IconPixmap
// carries them.
struct ArgbPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
};

// PIXELS (red, green, blue, alpha bytes) as the item's pixmap.
ArgbPixmap argb_pixmap_from(const shell::RgbaImage& image);

// A menu label as the menu protocol reads it: an underscore marks the next letter as the mnemonic there, so
// the program's texts, which have none, get theirs doubled.
std::string menu_label(const std::string& text);

struct StatusNotifierLook {
    std::string id;         // the item's Id
    std::string icon_name;  // IconName: empty unless the icon theme holds the program's icon
    std::vector<ArgbPixmap> pixmaps;
    std::vector<shell::TrayMenuItem> menu;
};

// What the host asks of the item. Each runs on the main thread, after the call was answered.
struct StatusNotifierHandlers {
    std::function<void()> activate;            // a primary click on the icon
    std::function<void()> secondary_activate;  // a middle click
    std::function<void()> context_menu;        // a host that shows no menu of its own asks the item for it
    std::function<void(const std::string& item_id)> menu_item;  // an item of the menu was chosen
};

class StatusNotifierItem {
  public:
    // Exports the item and its menu on CONNECTION, which is the item's alone (hosts look for an item at the
    // standard paths of the connection that owns its name, so two items cannot share one), and asks for the
    // bus name "org.kde.StatusNotifierItem-PID-N". Nothing is shown until register_with_watcher().
    static Expected<std::unique_ptr<StatusNotifierItem>, shell::ShellError> publish(
        GDBusConnection* connection, StatusNotifierLook look, std::string tooltip,
        StatusNotifierHandlers handlers);

    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;
    // Takes the item and its menu off the bus and gives the name back.
    ~StatusNotifierItem();

    // Asks the watcher that owns its name now to show the item: once at first, and again whenever a watcher
    // appears, since a watcher that starts (or restarts) knows no items. Waits for the bus name if it is not
    // owned yet.
    void register_with_watcher();

    // The tooltip's title (and the item's Title) becomes TEXT; hosts are told through NewToolTip and
    // NewTitle.
    void set_tooltip(const std::string& text);
    const std::string& tooltip() const { return m_tooltip; }
    const std::string& bus_name() const { return m_bus_name; }

    // Bus callbacks (internal).
    GVariant* property(const char* interface, const char* name);
    void call(const char* interface, const char* method, GVariant* parameters,
              GDBusMethodInvocation* invocation);
    void on_name_acquired();
    void on_name_lost();
    // The watcher could not take the registration sent for its appearance GENERATION yet: sends it again a
    // little later, unless another watcher has appeared since.
    void retry_registration(unsigned generation, int attempt);

  private:
    StatusNotifierItem(GDBusConnection* connection, StatusNotifierLook look, std::string tooltip,
                       StatusNotifierHandlers handlers);
    void call_item(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
    void call_menu(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
    GVariant* menu_layout(std::int32_t parent, std::int32_t depth, GVariant* property_names);
    GVariant* menu_properties(std::int32_t id, GVariant* property_names);
    bool menu_event(std::int32_t id, const char* event);
    void send_registration(int attempt = 1);
    void emit(const char* signal, GVariant* parameters);
    void run_later(std::function<void()> fn);

    GObjectPtr<GDBusConnection> m_connection;
    StatusNotifierLook m_look;
    std::string m_tooltip;
    StatusNotifierHandlers m_handlers;
    std::string m_bus_name;
    guint m_item_registration = 0;
    guint m_menu_registration = 0;
    guint m_name_owner = 0;
    bool m_name_owned = false;
    bool m_registration_wanted = false;
    unsigned m_generation = 0;  // counts the watchers' appearances
    guint m_retry = 0;          // the registration's next attempt, when one waits
    GObjectPtr<GCancellable> m_cancellable;
    // Alive while the item is: handlers deferred to the main loop check it before running.
    std::shared_ptr<StatusNotifierItem*> m_alive;
};

}  // namespace zelo::gtk
