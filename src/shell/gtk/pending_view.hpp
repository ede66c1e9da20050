// A web view a page asked for (window.open, a link to a new window), made related to the requesting view so
// that the page gets the very window it asked for, while it waits for the new-window handler to build a
// window around it or to refuse it. Main thread only; owned by the requesting window's record until the
// engine wants it shown, then by the request (and whoever the handler lets keep it).
#pragma once

#ifndef ZELO_BUILDING_SHELL_GTK
#error "shell/gtk internals are private to zelo_shell_gtk"
#endif

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/window.hpp"

namespace zelo::gtk {

class GtkShell;
struct WebWindow;

class PendingView final : public shell::OpenerEnvironment, public std::enable_shared_from_this<PendingView> {
  public:
    // Waiting for the engine to show it; Offered while the new-window handler runs, the only time a window
    // may take it; Taken by a window; Refused and torn down.
    enum class State { Waiting, Offered, Taken, Refused };

    struct HeldDecision {
        GObjectPtr<WebKitPolicyDecision> decision;
        WebKitPolicyDecisionType type;
    };

    PendingView(GtkShell& shell, WebWindow& opener, std::string url);
    ~PendingView() override;
    PendingView(const PendingView&) = delete;
    PendingView& operator=(const PendingView&) = delete;

    GtkShell* shell;
    std::weak_ptr<WebWindow> opener;
    std::string url;         // the engine forgets it by the time the view is to be shown
    bool from_link = false;  // a link or form target, not window.open: no size or place was asked for
    State state = State::Waiting;
    // Owned (sunk) until a window takes it or the request is refused.
    WebKitWebView* view = nullptr;
    // The view's own, empty until a window puts its label's relay and the page API in.
    GObjectPtr<WebKitUserContentManager> content;
    // The engine's questions about the view's first load, answered once a window's handler can judge them.
    std::vector<HeldDecision> held;
};

}  // namespace zelo::gtk
