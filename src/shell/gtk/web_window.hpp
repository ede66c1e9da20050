// One top-level GTK window hosting one web view, with the program's handlers and the page bridge state.
// Main thread only; owned (shared) by GtkShell's window table and by callbacks in flight.
#pragma once

#ifndef ZELO_BUILDING_SHELL_GTK
#error "shell/gtk internals are private to zelo_shell_gtk"
#endif

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace zelo::gtk {

class GtkShell;
class PendingView;

struct WebWindow : std::enable_shared_from_this<WebWindow> {
    GtkShell* shell = nullptr;
    shell::WindowRef ref;
    shell::WindowDescription description;
    GtkWidget* window = nullptr;    // owned by GTK's toplevel list until destroyed
    WebKitWebView* view = nullptr;  // owned by the window
    GObjectPtr<WebKitUserContentManager> content;
    std::map<shell::ListenerId, shell::WindowEventHandler> event_handlers;

    // Page bridge: events the current page listens to (name, handler number), whether its bridge is ready,
    // and events sent before it was.
    std::set<std::pair<std::string, std::int64_t>> subscriptions;
    bool bridge_ready = false;
    std::vector<std::pair<std::string, nlohmann::json>> pending_events;

    // The URL the navigation handler allowed at the user's click (or before a navigation that cannot load in
    // a frame), so that the response of that same load is not judged a second time.
    std::optional<std::string> judged_uri;

    // Windows this window's page asked for that are not shown yet; refused when this window goes.
    std::vector<std::shared_ptr<PendingView>> pending_views;

    bool closed = false;  // removed from the table; no handler runs any more
};

}  // namespace zelo::gtk
