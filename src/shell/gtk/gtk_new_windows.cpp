// New windows a page asks for: the pending related view made at the engine's `create`, the request handed to
// the requesting window's new-window handler once the engine wants the view shown, and the view's adoption by
// the window built for it, or its teardown when nothing takes it.
#include <utility>

#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/pending_view.hpp"
#include "shell/gtk/view_behaviour.hpp"

namespace zelo::gtk {
namespace {

PendingView& pending_of(gpointer data) {
    return *static_cast<PendingView*>(data);
}

void on_pending_ready_to_show(WebKitWebView*, gpointer data) {
    auto& pending = pending_of(data);
    pending.shell->offer_pending_view(pending);
}

// The page closed its new window before it was shown.
void on_pending_close(WebKitWebView*, gpointer data) {
    auto& pending = pending_of(data);
    pending.shell->refuse_pending_view(pending);
}

// Until a window with a navigation handler owns the view, nothing may load in it unjudged.
gboolean on_pending_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    pending_of(data).held.push_back({GObjectPtr<WebKitPolicyDecision>::retain(decision), type});
    return TRUE;
}

// The engine fills the geometry whether the page named a size and place or not: what it did not name is the
// requesting window's own (its toplevel's size and place, all zero while that is hidden). Measured: without
// features 0,0 800x600 under an 800x600 opener at 0,0; "width=300,height=300" gives 0,0 300x300; the bars'
// visibility reads the same either way, so it tells nothing. A page that asks for exactly its own window's
// size or place is taken as not asking, which only leaves the choice to the program. A link or a form that
// targets a new window names no features at all, yet comes with 100x100 (measured): it asks for nothing.
GdkRectangle window_frame(GtkWidget* toplevel) {
    GdkRectangle frame{};
    if (gtk_widget_get_visible(toplevel)) {
        gtk_window_get_position(GTK_WINDOW(toplevel), &frame.x, &frame.y);
        gtk_window_get_size(GTK_WINDOW(toplevel), &frame.width, &frame.height);
    }
    return frame;
}

void read_requested_geometry(WebKitWebView* view, GtkWidget* opener_window,
                             shell::NewWindowRequest& request) {
    GdkRectangle asked{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &asked);
    const auto own = window_frame(opener_window);
    if (asked.width > 0 && asked.height > 0 && (asked.width != own.width || asked.height != own.height)) {
        request.size =
            shell::LogicalSize{static_cast<double>(asked.width), static_cast<double>(asked.height)};
    }
    if (asked.x != own.x || asked.y != own.y) {
        request.position = shell::LogicalPosition{static_cast<double>(asked.x), static_cast<double>(asked.y)};
    }
}

}  // namespace

PendingView::PendingView(GtkShell& owner, WebWindow& requester, std::string requested)
    : shell(&owner), opener(requester.weak_from_this()), url(std::move(requested)) {}

PendingView::~PendingView() {
    // Refused views are torn down already; a view that was never shown nor refused goes with its owner.
    if (view != nullptr) {
        g_signal_handlers_disconnect_by_data(view, this);
        gtk_widget_destroy(GTK_WIDGET(view));
        g_object_unref(view);
    }
}

WebKitWebView* GtkShell::on_create(WebWindow& opener, WebKitNavigationAction* action) {
    // The engine never opens a window of its own: no handler, no window.
    if (opener.closed || !opener.description.on_new_window) {
        return nullptr;
    }
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto pending = std::make_shared<PendingView>(*this, opener, uri != nullptr ? uri : "");
    const auto type = webkit_navigation_action_get_navigation_type(action);
    pending->from_link =
        type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
    // Its own content manager, not the opener's: the relay in it carries the new window's label, so a page
    // in the new window can never speak as the opener.
    pending->content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto* settings = new_view_settings();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener.view,
                                              "user-content-manager", pending->content.get(), "settings",
                                              settings, nullptr));
    g_object_unref(settings);
    pending->view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    gpointer data = pending.get();
    g_signal_connect(view, "ready-to-show", G_CALLBACK(on_pending_ready_to_show), data);
    g_signal_connect(view, "close", G_CALLBACK(on_pending_close), data);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_pending_decide_policy), data);
    opener.pending_views.push_back(std::move(pending));
    return view;
}

void GtkShell::offer_pending_view(PendingView& pending) {
    auto self = pending.shared_from_this();
    auto opener = pending.opener.lock();
    if (!opener || opener->closed || pending.state != PendingView::State::Waiting) {
        refuse_pending_view(pending);
        return;
    }
    std::erase(opener->pending_views, self);

    shell::NewWindowRequest request{pending.url, std::nullopt, std::nullopt, self};
    if (!pending.from_link) {
        read_requested_geometry(pending.view, opener->window, request);
    }
    pending.state = PendingView::State::Offered;
    // Whatever the answer, only a window built on the environment took the view.
    (void)opener->description.on_new_window(request);
    if (pending.state != PendingView::State::Taken) {
        refuse_pending_view(pending);
    }
}

void GtkShell::refuse_pending_view(PendingView& pending) {
    auto self = pending.shared_from_this();
    if (auto opener = pending.opener.lock()) {
        std::erase(opener->pending_views, self);
    }
    if (pending.state == PendingView::State::Taken || pending.state == PendingView::State::Refused) {
        return;
    }
    pending.state = PendingView::State::Refused;
    for (auto& held : std::exchange(pending.held, {})) {
        webkit_policy_decision_ignore(held.decision.get());
    }
    // Destroyed, the view tells its page that the new window closed.
    g_signal_handlers_disconnect_by_data(pending.view, &pending);
    gtk_widget_destroy(GTK_WIDGET(pending.view));
    g_object_unref(std::exchange(pending.view, nullptr));
    pending.content.reset();
}

Expected<WebKitWebView*, shell::ShellError> GtkShell::take_pending_view(
    const std::shared_ptr<shell::OpenerEnvironment>& environment, WebWindow& window) {
    auto pending = std::dynamic_pointer_cast<PendingView>(environment);
    if (!pending || pending->shell != this || pending->state != PendingView::State::Offered) {
        return make_unexpected(
            shell::ShellError{"the opener environment was already taken or is no longer valid"});
    }
    pending->state = PendingView::State::Taken;
    g_signal_handlers_disconnect_by_data(pending->view, pending.get());
    window.content = std::move(pending->content);
    // Answered once the window's own handlers are in place, on the next turn of the loop.
    if (!pending->held.empty()) {
        auto held =
            std::make_shared<std::vector<PendingView::HeldDecision>>(std::exchange(pending->held, {}));
        post([weak = window.weak_from_this(), held] {
            auto adopted = weak.lock();
            for (auto& entry : *held) {
                if (!adopted || adopted->closed) {
                    webkit_policy_decision_ignore(entry.decision.get());
                } else {
                    adopted->shell->replay_decision(*adopted, entry.decision.get(), entry.type);
                }
            }
        });
    }
    return std::exchange(pending->view, nullptr);
}

}  // namespace zelo::gtk
