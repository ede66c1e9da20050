#include "shell/gtk/gtk_shell_impl.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/diag.hpp"
#include "base/file_replace.hpp"
#include "shell/asset_origin.hpp"
#include "shell/deep_link.hpp"
#include "shell/gtk/view_behaviour.hpp"
#include "shell/page_bridge.hpp"

namespace zelo::gtk {
namespace {

using shell::ShellError;
using shell::WindowEvent;
using shell::WindowEventKind;
using shell::WindowRef;

// Events sent to a page that is still loading wait for it, but not without limit.
constexpr std::size_t kMaxPendingEvents = 256;

ShellError window_gone(const WindowRef& window) {
    return ShellError{"window not found: " + window.label};
}

// Callbacks get the raw record pointer as user data; while a callback runs, it holds a strong reference so
// that a window destroyed by the program from inside the callback stays valid until the callback returns.
std::shared_ptr<WebWindow> hold(gpointer data) {
    return static_cast<WebWindow*>(data)->shared_from_this();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto window = hold(data);
    if (!window->closed) {
        window->shell->on_close_request(*window);
    }
    return TRUE;  // the shell decides: a close that is not prevented destroys the window itself
}

void on_destroy(GtkWidget*, gpointer data) {
    auto window = hold(data);
    if (!window->closed) {
        window->shell->on_window_destroyed(*window);
    }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto window = hold(data);
    WindowEvent event(WindowEventKind::Focused);
    window->shell->dispatch_window_event(*window, event);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto window = hold(data);
    WindowEvent event(WindowEventKind::Unfocused);
    window->shell->dispatch_window_event(*window, event);
    return FALSE;
}

void on_load_changed_signal(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    auto window = hold(data);
    if (!window->closed) {
        window->shell->on_load_changed(*window, load_event);
    }
}

std::string request_uri(WebKitURIRequest* request) {
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
}

// Schemes that can load inside a frame. Any other (mailto:, a registered link scheme, ...) never loads in the
// web view: the system's handler is its only way out.
bool may_load_in_frame(const std::string& uri) {
    const char* scheme = g_uri_peek_scheme(uri.c_str());  // lowercased; nullptr when there is none
    if (scheme == nullptr) {
        return false;
    }
    static constexpr std::array<std::string_view, 6> kFrameSchemes = {"http", "https", "file",
                                                                      "data", "blob",  "about"};
    std::string_view name(scheme);
    return name == shell::app_asset_scheme() ||
           std::find(kFrameSchemes.begin(), kFrameSchemes.end(), name) != kFrameSchemes.end();
}

// The engine gives no "main frame" flag on a navigation action, so an iframe's load looks exactly like the
// page's own here. The user's own navigations are judged now. Of the rest, what can load goes on and is
// judged once its response tells whose it is; what cannot load could only start a desktop handler, which a
// script or a frame must not do on its own, so it is dropped without a word.
gboolean decide_navigation_action(WebWindow& window, WebKitPolicyDecision* decision) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto uri = request_uri(webkit_navigation_action_get_request(action));
    if (!webkit_navigation_action_is_user_gesture(action)) {
        if (may_load_in_frame(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    if (window.description.on_navigation(uri) == shell::NavigationDecision::Allow) {
        // Only an allowed URL is remembered: a denied one never loads, and its mark would let a later script
        // navigation to the same URL through unjudged.
        window.judged_uri = uri;
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// An allowed response of the page itself is shown, or downloaded when the engine cannot show it: left to
// itself, the engine would drop it without a word.
gboolean show_or_download(WebKitPolicyDecision* decision) {
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        return FALSE;  // the engine's own choice, which also downloads an attachment
    }
    webkit_policy_decision_download(decision);
    return TRUE;
}

gboolean decide_response(WebWindow& window, WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    auto uri = request_uri(webkit_response_policy_decision_get_request(response));
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        // A frame is never judged. When the user's click judged this very load in a frame, the mark is spent.
        if (window.judged_uri == uri) {
            window.judged_uri.reset();
        }
        return FALSE;
    }
    // Judged at the click already; after a redirect the URL differs and the final one is judged.
    if (std::exchange(window.judged_uri, std::nullopt) == uri) {
        return show_or_download(decision);
    }
    if (window.description.on_navigation(uri) == shell::NavigationDecision::Deny) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return show_or_download(decision);
}

// A primary click on a web or mail link with Ctrl or Shift held (and neither Alt nor Meta) asks for a new
// window, as browsers read it; the view does not follow it.
bool is_new_window_click(WebKitNavigationAction* action, const std::string& uri) {
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        !webkit_navigation_action_is_user_gesture(action) ||
        webkit_navigation_action_get_mouse_button(action) != 1) {
        return false;
    }
    const auto modifiers = webkit_navigation_action_get_modifiers(action);
    if ((modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) == 0 ||
        (modifiers & (GDK_MOD1_MASK | GDK_META_MASK)) != 0) {
        return false;
    }
    const char* scheme = g_uri_peek_scheme(uri.c_str());
    if (scheme == nullptr) {
        return false;
    }
    static constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "tel"};
    return std::find(kSchemes.begin(), kSchemes.end(), std::string_view(scheme)) != kSchemes.end();
}

// Takes a modified link click to the new-window handler; says whether it was one.
bool take_new_window_click(WebWindow& window, WebKitPolicyDecision* decision) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto uri = request_uri(webkit_navigation_action_get_request(action));
    if (!window.description.on_new_window || !is_new_window_click(action, uri)) {
        return false;
    }
    webkit_policy_decision_ignore(decision);
    // Nothing to take over: a window built for it loads the URL itself.
    (void)window.description.on_new_window(shell::NewWindowRequest{uri, std::nullopt, std::nullopt, nullptr});
    return true;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto window = hold(data);
    if (window->closed) {
        return FALSE;  // the engine's default
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && take_new_window_click(*window, decision)) {
        return TRUE;
    }
    if (!window->description.on_navigation) {
        return FALSE;
    }
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            return decide_navigation_action(*window, decision);
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            return decide_response(*window, decision);
        default:
            return FALSE;
    }
}

GtkWidget* on_create_signal(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto window = hold(data);
    return GTK_WIDGET(window->shell->on_create(*window, action));
}

// window.close() from the page: the same as the user closing the window.
void on_view_close(WebKitWebView*, gpointer data) {
    auto window = hold(data);
    if (!window->closed) {
        window->shell->on_close_request(*window);
    }
}

void on_title_changed(GObject*, GParamSpec*, gpointer data) {
    auto window = hold(data);
    if (window->closed || !window->description.on_title) {
        return;
    }
    const char* title = webkit_web_view_get_title(window->view);
    window->description.on_title(window->ref, title != nullptr ? title : "");
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto window = hold(data);
    if (window->closed) {
        webkit_script_message_reply_return_error_message(reply, "window closed");
        return TRUE;
    }
    window->shell->handle_bridge_message(*window, message, reply);
    return TRUE;
}

// The program's own origin as a user-script allow-list pattern: its pages alone get the bridge, so a remote
// document in the same view has neither the relay nor PageBridge.
std::string own_origin_pattern() {
    return std::string(shell::kAppAssetOrigin) + "/*";
}

void add_user_script(WebKitUserContentManager* content, const shell::PageScript& script, const char* world) {
    const std::string pattern = own_origin_pattern();
    const gchar* const own_pages[] = {pattern.c_str(), nullptr};
    const gchar* const* allow_list = script.reach == shell::PageReach::OwnPages ? own_pages : nullptr;
    WebKitUserScript* user_script =
        world != nullptr
            ? webkit_user_script_new_for_world(script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list,
                                               nullptr)
            : webkit_user_script_new(script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
}

// After this no signal of the window, its view or its content manager reaches the record any more.
void detach_signals(WebWindow& window) {
    g_signal_handlers_disconnect_by_data(window.window, &window);
    g_signal_handlers_disconnect_by_data(window.view, &window);
    g_signal_handlers_disconnect_by_data(window.content.get(), &window);
}

// A floating reference, as a new widget is.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* content) {
    auto* settings = new_view_settings();
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                     content, "settings", settings, nullptr));
    g_object_unref(settings);
    return view;
}

std::string data_folder(const char* base_env, const char* fallback, const std::string& identifier) {
    const char* base = std::getenv(base_env);
    std::string root = base != nullptr && base[0] == '/' ? base : std::string(g_get_home_dir()) + fallback;
    return root + "/" + identifier;
}

}  // namespace

GtkShell::GtkShell(shell::AppContext context, shell::CommandHandler command_handler)
    : m_context(std::move(context)),
      m_command_handler(std::move(command_handler)),
      m_main_thread(std::this_thread::get_id()),
      m_executable(read_executable_path()) {
    // Cookies and storage of the dashboard persist per user under the program's own folders.
    const auto& id = m_context.config.identifier;
    auto data = data_folder("XDG_DATA_HOME", "/.local/share", id);
    auto cache = data_folder("XDG_CACHE_HOME", "/.cache", id);
    // The engine makes missing folders with the umask's mode, and they hold the dashboard's cookies, storage
    // and cached pages: the owner's only, also when an earlier version made them wider. Failing that, the
    // engine still works in them.
    (void)make_private_folder(data);
    (void)make_private_folder(cache);
    auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                    "base-cache-directory", cache.c_str(), nullptr);
    m_web_context =
        GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
    g_object_unref(manager);
    register_asset_scheme();
    connect_downloads();
    // The web process takes longer to start than anything the setup hook does before the first window, so
    // it starts now, with the context fully set up, for the view the first window takes over.
    m_first_content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    m_first_view = GObjectPtr<WebKitWebView>::adopt(
        WEBKIT_WEB_VIEW(g_object_ref_sink(new_web_view(m_web_context.get(), m_first_content.get()))));
    // A view starts its web process at its first load or script, and a script leaves no page in its history.
    webkit_web_view_evaluate_javascript(m_first_view.get(), "0", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

GtkShell::~GtkShell() = default;

void GtkShell::post(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::shared_ptr<WebWindow> GtkShell::record(const WindowRef& window) {
    auto it = m_windows.find(window.id);
    return it != m_windows.end() && it->second->ref.label == window.label ? it->second : nullptr;
}

Expected<std::shared_ptr<WebWindow>, ShellError> GtkShell::require_record(const WindowRef& window) {
    if (auto found = record(window)) {
        return found;
    }
    return make_unexpected(window_gone(window));
}

Expected<WindowRef, ShellError> GtkShell::build_window(shell::WindowDescription description) {
    return call([this, &description]() -> Expected<WindowRef, ShellError> {
        if (description.label.empty()) {
            return make_unexpected(ShellError{"a window needs a label"});
        }
        if (find_window(description.label)) {
            return make_unexpected(
                ShellError{"a window with the label `" + description.label + "` already exists"});
        }
        auto window = std::make_shared<WebWindow>();
        window->shell = this;
        window->description = std::move(description);
        const auto& desc = window->description;

        // A window that answers a page's request takes the view the engine made for it, already loading the
        // page; any other gets a view of its own.
        WebKitWebView* adopted = nullptr;
        GObjectPtr<WebKitWebView> first_view;  // its reference goes once the window holds the view
        if (desc.opener) {
            auto taken = take_pending_view(desc.opener, *window);
            if (!taken) {
                return make_unexpected(taken.error());
            }
            adopted = *taken;
            window->description.opener.reset();
        } else if (m_first_view) {
            first_view = std::move(m_first_view);
            window->content = std::move(m_first_content);
        } else {
            window->content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        }
        window->ref = WindowRef{m_next_window_id++, desc.label};

        // Each web view gets its own content manager, so the relay baked with its label reaches only its
        // pages.
        auto* content = window->content.get();
        std::string world(shell::kBridgeWorld);
        std::string handler(shell::kBridgeHandler);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                                    world.c_str())) {
            if (adopted != nullptr) {
                gtk_widget_destroy(GTK_WIDGET(adopted));
                g_object_unref(adopted);
            }
            return make_unexpected(ShellError{"the page bridge could not be registered"});
        }
        add_user_script(content, shell::bridge_relay_script(desc.label), world.c_str());
        for (const auto& script : m_context.page_api_scripts) {
            add_user_script(content, script, nullptr);
        }

        WebKitWebView* view = adopted != nullptr ? adopted : first_view.get();
        if (view == nullptr) {
            view = new_web_view(m_web_context.get(), content);
        }
        if (desc.user_agent) {
            webkit_settings_set_user_agent(webkit_web_view_get_settings(view), desc.user_agent->c_str());
        }
        window->view = view;

        window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* gtk_window = GTK_WINDOW(window->window);
        gtk_window_set_title(gtk_window, desc.title.c_str());
        gtk_window_set_default_size(gtk_window, static_cast<int>(desc.inner_size.width),
                                    static_cast<int>(desc.inner_size.height));
        if (desc.min_inner_size) {
            GdkGeometry hints{};
            hints.min_width = static_cast<int>(desc.min_inner_size->width);
            hints.min_height = static_cast<int>(desc.min_inner_size->height);
            gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (desc.position) {
            gtk_window_move(gtk_window, static_cast<int>(desc.position->x),
                            static_cast<int>(desc.position->y));
        }
        if (m_context.default_window_icon) {
            const auto& icon = *m_context.default_window_icon;
            auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
            auto* pixbuf =
                gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                          static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
            gtk_window_set_icon(gtk_window, pixbuf);
            g_object_unref(pixbuf);
            g_bytes_unref(bytes);
        }
        gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(view));
        if (adopted != nullptr) {
            g_object_unref(adopted);  // the window holds it now
        }
        refuse_app_pages_in_frames(view);
        add_view_keys(window->window, view);
        show_error_page_on_failed_loads(view);
        use_page_background(window->window, view);

        gpointer data = window.get();
        g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), data);
        g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), data);
        g_signal_connect(window->window, "focus-in-event", G_CALLBACK(on_focus_in), data);
        g_signal_connect(window->window, "focus-out-event", G_CALLBACK(on_focus_out), data);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed_signal), data);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
        g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), data);
        g_signal_connect(view, "create", G_CALLBACK(on_create_signal), data);
        g_signal_connect(view, "close", G_CALLBACK(on_view_close), data);
        std::string signal = "script-message-with-reply-received::" + handler;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), data);

        m_windows.emplace(window->ref.id, window);
        gtk_widget_show_all(window->window);

        if (adopted == nullptr) {
            const auto& url = desc.url;
            std::string start =
                url.kind == shell::WindowUrl::Kind::AppPage ? shell::app_page_url(url.value) : url.value;
            webkit_web_view_load_uri(view, start.c_str());
        }
        return window->ref;
    });
}

void GtkShell::replay_decision(WebWindow& window, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type) {
    if (on_decide_policy(window.view, decision, type, &window)) {
        return;
    }
    // The engine's own default, which the signal's return would have left to it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
        !webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_download(decision);
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
    } else {
        webkit_policy_decision_use(decision);
    }
}

std::optional<WindowRef> GtkShell::find_window(std::string_view label) {
    return call([this, label]() -> std::optional<WindowRef> {
        for (const auto& [id, window] : m_windows) {
            if (window->ref.label == label) {
                return window->ref;
            }
        }
        return std::nullopt;
    });
}

std::vector<WindowRef> GtkShell::windows() {
    return call([this] {
        std::vector<WindowRef> refs;
        for (const auto& [id, window] : m_windows) {
            refs.push_back(window->ref);
        }
        return refs;
    });
}

Expected<void, ShellError> GtkShell::show_window(const WindowRef& window) {
    return call([&]() -> Expected<void, ShellError> {
        return require_record(window).map([](auto w) { gtk_widget_show(w->window); });
    });
}

Expected<void, ShellError> GtkShell::unminimize_window(const WindowRef& window) {
    return call([&]() -> Expected<void, ShellError> {
        return require_record(window).map([](auto w) { gtk_window_deiconify(GTK_WINDOW(w->window)); });
    });
}

Expected<void, ShellError> GtkShell::focus_window(const WindowRef& window) {
    return call([&]() -> Expected<void, ShellError> {
        return require_record(window).map([this](auto w) {
            // With the token of the start that asked for it, a desktop that prevents focus stealing lets it
            // pass.
            if (auto token = std::exchange(m_activation_token, {}); !token.empty()) {
                gtk_window_set_startup_id(GTK_WINDOW(w->window), token.c_str());
            }
            gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
            gtk_widget_grab_focus(GTK_WIDGET(w->view));
        });
    });
}

Expected<void, ShellError> GtkShell::hide_window(const WindowRef& window) {
    return call([&]() -> Expected<void, ShellError> {
        return require_record(window).map([](auto w) { gtk_widget_hide(w->window); });
    });
}

Expected<void, ShellError> GtkShell::destroy_window(const WindowRef& window) {
    return call([&]() -> Expected<void, ShellError> {
        auto found = require_record(window);
        if (!found) {
            return make_unexpected(found.error());
        }
        auto w = *found;
        forget(*w);
        gtk_widget_hide(w->window);
        // The engine may be inside one of this view's callbacks right now (a page command that replaces its
        // own window); tearing the view down waits for the loop, and the record lives until then.
        post([w] {
            detach_signals(*w);
            gtk_widget_destroy(w->window);
        });
        return {};
    });
}

Expected<void, ShellError> GtkShell::set_window_title(const WindowRef& window, const std::string& title) {
    return call([&]() -> Expected<void, ShellError> {
        return require_record(window).map(
            [&](auto w) { gtk_window_set_title(GTK_WINDOW(w->window), title.c_str()); });
    });
}

Expected<bool, ShellError> GtkShell::is_window_visible(const WindowRef& window) {
    return call([&]() -> Expected<bool, ShellError> {
        return require_record(window).map(
            [](auto w) -> bool { return gtk_widget_get_visible(w->window) != FALSE; });
    });
}

Expected<bool, ShellError> GtkShell::is_window_focused(const WindowRef& window) {
    return call([&]() -> Expected<bool, ShellError> {
        return require_record(window).map(
            [](auto w) -> bool { return gtk_window_is_active(GTK_WINDOW(w->window)) != FALSE; });
    });
}

Expected<void, ShellError> GtkShell::navigate_window(const WindowRef& window, const std::string& url) {
    return call([&]() -> Expected<void, ShellError> {
        return require_record(window).map([&](auto w) { webkit_web_view_load_uri(w->view, url.c_str()); });
    });
}

Expected<shell::ListenerId, ShellError> GtkShell::add_window_event_handler(
    const WindowRef& window, shell::WindowEventHandler handler) {
    return call([&]() -> Expected<shell::ListenerId, ShellError> {
        return require_record(window).map([&](auto w) {
            auto id = m_next_listener_id++;
            w->event_handlers.emplace(id, std::move(handler));
            return id;
        });
    });
}

void GtkShell::dispatch_window_event(WebWindow& window, WindowEvent& event) {
    // Handlers may add or remove handlers, or destroy the window; run a snapshot.
    auto handlers = window.event_handlers;
    for (auto& [id, handler] : handlers) {
        handler(window.ref, event);
    }
}

void GtkShell::on_close_request(WebWindow& window) {
    WindowEvent event(WindowEventKind::CloseRequested);
    dispatch_window_event(window, event);
    if (!event.close_prevented() && !window.closed) {
        destroy_window(window.ref);
    }
}

void GtkShell::on_window_destroyed(WebWindow& window) {
    // Destroyed behind the program's back (e.g. the display connection closing the toplevel).
    forget(window);
    detach_signals(window);
}

void GtkShell::forget(WebWindow& window) {
    if (window.closed) {
        return;
    }
    window.closed = true;
    m_windows.erase(window.ref.id);
    // What its page asked for and nobody showed yet goes with it.
    for (auto& pending : std::exchange(window.pending_views, {})) {
        refuse_pending_view(*pending);
    }
    WindowEvent event(WindowEventKind::Destroyed);
    dispatch_window_event(window, event);
    window.event_handlers.clear();
    window.pending_events.clear();
    window.subscriptions.clear();
}

void GtkShell::on_load_changed(WebWindow& window, WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
        // Events left from the page that finished loading had their chance; what comes now waits for the next
        // page.
        if (window.bridge_ready) {
            window.pending_events.clear();
        }
        window.bridge_ready = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the old page's listeners are gone. (A load that never commits, such as a 204 answer
        // or a download, keeps the page and its listeners.)
        window.subscriptions.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window.bridge_ready = true;
        flush_pending(window, std::nullopt);
    }
}

void GtkShell::flush_pending(WebWindow& window, const std::optional<std::string>& only) {
    // Events nobody listens to yet stay for a listener that subscribes later in this page's life.
    std::vector<std::pair<std::string, nlohmann::json>> kept;
    auto pending = std::exchange(window.pending_events, {});
    for (auto& [name, payload] : pending) {
        if ((only && name != *only) || !is_subscribed(window, name)) {
            kept.emplace_back(std::move(name), std::move(payload));
        } else {
            deliver_event(window, name, payload);
        }
    }
    window.pending_events = std::move(kept);
}

bool GtkShell::is_subscribed(const WebWindow& window, const std::string& event) const {
    return std::any_of(window.subscriptions.begin(), window.subscriptions.end(),
                       [&](const auto& entry) { return entry.first == event; });
}

void GtkShell::deliver_event(WebWindow& window, const std::string& event, const nlohmann::json& payload) {
    // Events are the program's news for its own pages; whatever else the view shows now never hears them.
    const char* shown = webkit_web_view_get_uri(window.view);
    if (!is_subscribed(window, event) || shown == nullptr || !shell::is_app_asset_url(shown)) {
        return;
    }
    auto script = shell::bridge_event_script(event, payload);
    std::string world(shell::kBridgeWorld);
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()),
                                        world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

Expected<void, shell::ShellError> GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
    if (!shell::is_valid_event_name(event)) {
        return make_unexpected(shell::ShellError{"invalid event name: " + event});
    }
    call([&] {
        for (auto& [id, window] : m_windows) {
            if (window->bridge_ready) {
                deliver_event(*window, event, payload);
            } else if (window->pending_events.size() < kMaxPendingEvents) {
                window->pending_events.emplace_back(event, payload);
            }
        }
        std::vector<shell::EventHandler> handlers;
        for (const auto& [id, entry] : m_listeners) {
            if (entry.first == event) {
                handlers.push_back(entry.second);
            }
        }
        for (auto& handler : handlers) {
            handler(payload);
        }
    });
    return {};
}

shell::ListenerId GtkShell::listen(const std::string& event, shell::EventHandler handler) {
    return call([&] {
        auto id = m_next_listener_id++;
        m_listeners.emplace(id, std::make_pair(event, std::move(handler)));
        return id;
    });
}

void GtkShell::unlisten(shell::ListenerId id) {
    call([&] { m_listeners.erase(id); });
}

void GtkShell::accept_launch_arguments(const std::vector<std::string>& args) {
    auto link = shell::launch_link_from_arguments(args, m_context.config.url_schemes);
    if (!link) {
        return;
    }
    call([&] { m_current_launch_link = *link; });
    (void)emit("deep-link://new-url", nlohmann::json::array({*link}));
}

void GtkShell::exit_app(int code) {
    post([this, code] {
        // A quit the user asked for wins over a restart that came just before or after it.
        m_exit_requested = true;
        m_restart_requested = false;
        m_exit_code = code;
        gtk_main_quit();
    });
}

}  // namespace zelo::gtk
