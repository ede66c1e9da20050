// A StatusNotifierItem tray of the test session, as a desktop that has no XEmbed tray provides one: the
// watcher (status-notifier-watcher) and a standalone tray that shows the items registered with it
// (gtk-sni-tray-standalone, a bar along the screen's bottom edge). Both run as children of the test in the
// current session ($DISPLAY, $DBUS_SESSION_BUS_ADDRESS), and the test reads and drives the items over D-Bus
// as the tray does. Used from the test's thread; owned by the test, and everything it started is stopped when
// it is dropped. GLib types stay inside.
//
// What the tray does, as measured: it registers itself as a host with the watcher it finds at its start, and
// not again with a watcher started later; it still shows the items that register with such a later watcher,
// but an item that was shown when the watcher went away stays painted until the tray itself restarts. A left
// click on an icon calls the item's Activate with the pointer's root coordinates, a middle click
// SecondaryActivate, and a right click opens the item's com.canonical.dbusmenu menu.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "support/x11_probe.hpp"

namespace zelo::test {

struct SniHostError {
    std::string message;
};

// org.kde.StatusNotifierItem's ToolTip, (sa(iiay)ss): its icon name, title and text.
struct SniToolTip {
    std::string icon_name;
    std::string title;
    std::string text;
};

// One image of an item's IconPixmap: WIDTH x HEIGHT pixels, each four bytes A, R, G, B (ARGB32 in network
// byte order), as sent.
struct SniPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// The properties of an item that a tray reads to show it.
struct SniItem {
    std::string category;
    std::string id;
    std::string title;
    SniToolTip tool_tip;
    std::vector<SniPixmap> icon_pixmap;
    bool item_is_menu = true;
    std::string menu;  // the object path of its com.canonical.dbusmenu menu
};

// An entry of a com.canonical.dbusmenu layout, with its children.
struct SniMenuEntry {
    int id = 0;
    std::string label;
    std::vector<SniMenuEntry> children;
};

class SniHost {
  public:
    // Starts the watcher, waits until it owns org.kde.StatusNotifierWatcher, then the tray, and waits until
    // its window shows on the display PROBE looks at and it is registered as the watcher's host. Fails when a
    // watcher is there already (another desktop part of the session) or when either does not come up within
    // TIMEOUT, with the end of what it wrote.
    static Expected<SniHost, SniHostError> start(X11Probe& probe, std::chrono::milliseconds timeout);
    // Only the watcher, as a desktop whose panel shows the items another way (or not yet) has it: the same
    // checks, and no tray.
    static Expected<SniHost, SniHostError> start_watcher_only(std::chrono::milliseconds timeout);

    SniHost(SniHost&& other) noexcept;
    SniHost& operator=(SniHost&& other) noexcept;
    SniHost(const SniHost&) = delete;
    SniHost& operator=(const SniHost&) = delete;
    // Stops the tray, then the watcher, and waits (bounded) until the watcher's name is free again, so that
    // the next test's program finds no watcher.
    ~SniHost();

    // The tray's bar, a top-level window, and its process (0 and -1 without a tray).
    WindowId tray_window() const;
    pid_t tray_pid() const;

    // Ends the watcher with SIGKILL, as when it crashes, and waits until its name is free.
    Expected<void, SniHostError> stop_watcher(std::chrono::milliseconds timeout);
    // Starts a new watcher and waits until it owns its name; it knows no item and no host.
    Expected<void, SniHostError> start_watcher(std::chrono::milliseconds timeout);
    // Stops the tray and starts a new one, which registers with the current watcher and shows exactly the
    // items that watcher lists.
    Expected<void, SniHostError> restart_tray(X11Probe& probe, std::chrono::milliseconds timeout);

    // Whether some connection owns org.kde.StatusNotifierWatcher now.
    Expected<bool, SniHostError> watcher_present();
    // The watcher's RegisteredStatusNotifierItems, as it lists them (bus names, or bus name and object path).
    Expected<std::vector<std::string>, SniHostError> registered_items();
    Expected<bool, SniHostError> host_registered();
    // The entries of registered_items() whose bus name belongs to the process PID.
    Expected<std::vector<std::string>, SniHostError> registered_items_of(pid_t pid);
    // Until the watcher lists exactly one item of PID; that entry, or nullopt after TIMEOUT.
    std::optional<std::string> wait_for_item_of(pid_t pid, std::chrono::milliseconds timeout);

    // The properties of the item that ENTRY (an entry of registered_items()) names, read with GetAll.
    Expected<SniItem, SniHostError> item(const std::string& entry);
    // Calls Activate(X, Y) on that item, as the tray does for a left click.
    Expected<void, SniHostError> activate(const std::string& entry, int x, int y);
    // GetLayout(0, -1, []) on the item's menu at MENU_PATH: the root entry, id 0, with every level below it.
    Expected<SniMenuEntry, SniHostError> menu_layout(const std::string& entry, const std::string& menu_path);
    // Event(ID, "clicked", 0, 0) on that menu, as a tray sends it when the user chooses the entry.
    Expected<void, SniHostError> click_menu_entry(const std::string& entry, const std::string& menu_path,
                                                  int id);

    // How many org.kde.StatusNotifierItem signals named MEMBER the connection that owns ENTRY's bus name sent
    // since the host started.
    Expected<std::size_t, SniHostError> signals_from(const std::string& entry, const std::string& member);

    // What the watcher and the tray wrote, for a failure's report.
    std::string output() const;

  private:
    struct State;
    explicit SniHost(std::unique_ptr<State> state);
    static Expected<std::unique_ptr<State>, SniHostError> start_state(
        std::chrono::steady_clock::time_point deadline);
    std::unique_ptr<State> m_state;
};

}  // namespace zelo::test
