// GtkShell: the Shell interface on GTK 3 and WebKitGTK. Private to the backend. Created by the builder on the
// main thread and owned by the app until the process ends; its public operations may be called from any
// thread.
#pragma once

#ifndef ZELO_BUILDING_SHELL_GTK
#error "shell/gtk internals are private to zelo_shell_gtk"
#endif

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/command.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/pending_view.hpp"
#include "shell/gtk/secret_service_store.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/shell.hpp"

namespace zelo::gtk {

struct TrayIcon;        // gtk_tray.cpp
struct ActiveDownload;  // gtk_downloads.cpp

// The program's own pages never load inside a frame of VIEW, whoever frames them. (They are served with
// headers that forbid it, but the engine applies those to network answers only, not to a custom scheme's.)
// Connected before any other policy handler of VIEW, so that the refusal comes first. (gtk_assets.cpp)
void refuse_app_pages_in_frames(WebKitWebView* view);

// The running program's file, from /proc/self/exe. (gtk_folders.cpp)
Expected<std::filesystem::path, shell::ShellError> read_executable_path();

// Replaces the process with a fresh start of PROGRAM, without arguments, after the main loop has ended and
// the single-instance guard is gone; returns only when that cannot be done, with the reason.
// (gtk_updates.cpp)
std::string restart_in_place(const std::filesystem::path& program);

class GtkShell final : public shell::Shell {
  public:
    GtkShell(shell::AppContext context, shell::CommandHandler command_handler);
    ~GtkShell() override;

    const shell::AppContext& context() const override { return m_context; }
    bool is_main_thread() const override { return std::this_thread::get_id() == m_main_thread; }
    void post(std::function<void()> fn) override;

    Expected<shell::WindowRef, shell::ShellError> build_window(shell::WindowDescription description) override;
    std::optional<shell::WindowRef> find_window(std::string_view label) override;
    std::vector<shell::WindowRef> windows() override;
    Expected<void, shell::ShellError> show_window(const shell::WindowRef& window) override;
    Expected<void, shell::ShellError> unminimize_window(const shell::WindowRef& window) override;
    Expected<void, shell::ShellError> focus_window(const shell::WindowRef& window) override;
    Expected<void, shell::ShellError> hide_window(const shell::WindowRef& window) override;
    Expected<void, shell::ShellError> destroy_window(const shell::WindowRef& window) override;
    Expected<void, shell::ShellError> set_window_title(const shell::WindowRef& window,
                                                       const std::string& title) override;
    Expected<bool, shell::ShellError> is_window_visible(const shell::WindowRef& window) override;
    Expected<bool, shell::ShellError> is_window_focused(const shell::WindowRef& window) override;
    Expected<void, shell::ShellError> navigate_window(const shell::WindowRef& window,
                                                      const std::string& url) override;
    Expected<shell::ListenerId, shell::ShellError> add_window_event_handler(
        const shell::WindowRef& window, shell::WindowEventHandler handler) override;

    Expected<void, shell::ShellError> emit(const std::string& event, const nlohmann::json& payload) override;
    shell::ListenerId listen(const std::string& event, shell::EventHandler handler) override;
    void unlisten(shell::ListenerId id) override;

    void spawn_task(std::string name, std::function<void()> body) override;

    Expected<shell::TrayRef, shell::ShellError> build_tray(shell::TrayDescription description) override;
    std::optional<shell::TrayRef> find_tray(std::string_view id) override;
    Expected<void, shell::ShellError> set_tray_tooltip(const shell::TrayRef& tray,
                                                       const std::string& text) override;
    Expected<std::string, shell::ShellError> tray_tooltip(const shell::TrayRef& tray) override;

    Expected<void, shell::ShellError> show_toast(const shell::Toast& toast) override;

    shell::CredentialStore& credential_store() override { return m_secret_store; }

    Expected<void, shell::ShellError> open_url_in_browser(const std::string& url) override;
    Expected<void, shell::ShellError> register_url_scheme(const std::string& scheme) override;
    Expected<std::vector<std::string>, shell::ShellError> current_launch_urls() override;
    void accept_launch_arguments(const std::vector<std::string>& args) override;

    Expected<std::filesystem::path, shell::ShellError> app_data_folder() override;
    std::filesystem::path temp_folder() override;
    Expected<std::filesystem::path, shell::ShellError> downloads_folder() override;
    Expected<std::filesystem::path, shell::ShellError> profile_folder() override;
    Expected<std::filesystem::path, shell::ShellError> executable_path() override;

    Expected<void, shell::ShellError> install_update(const std::filesystem::path& package,
                                                     std::string_view install_mode) override;

    void exit_app(int code) override;
    void restart_app() override;

    // Backend internals, main thread only.
    int exit_code() const { return m_exit_code; }
    // Whether the main loop ended for a restart.
    bool restart_requested() const { return m_restart_requested; }
    const Expected<std::filesystem::path, shell::ShellError>& executable_at_start() const {
        return m_executable;
    }
    // The process's own argument list (program path first): a link among them is the first launch link.
    void set_launch_arguments(const std::vector<std::string>& args);
    // The next focus request raises its window in the name of this startup token (one use).
    void set_activation_token(std::string token) { m_activation_token = std::move(token); }
    void handle_bridge_message(WebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
    void on_load_changed(WebWindow& window, WebKitLoadEvent event);
    void on_close_request(WebWindow& window);
    void on_window_destroyed(WebWindow& window);
    void dispatch_window_event(WebWindow& window, shell::WindowEvent& event);

    // New windows a page asks for (gtk_new_windows.cpp). The view for the engine's `create`, or null to
    // refuse at once.
    WebKitWebView* on_create(WebWindow& opener, WebKitNavigationAction* action);
    // The engine wants the view shown: the request goes to the opener's handler.
    void offer_pending_view(PendingView& pending);
    void refuse_pending_view(PendingView& pending);
    // Hands the offered view of ENVIRONMENT (a reference the caller now owns) and its content manager to
    // WINDOW; fails for an environment that is not on offer.
    Expected<WebKitWebView*, shell::ShellError> take_pending_view(
        const std::shared_ptr<shell::OpenerEnvironment>& environment, WebWindow& window);
    // Answers a decision the engine asked before WINDOW owned its view, as WINDOW's handlers would have.
    void replay_decision(WebWindow& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    // Downloads (gtk_downloads.cpp): each goes to the handler of the window whose view started it.
    void connect_downloads();
    void on_download_started(WebKitDownload* download);
    // The engine is done with DOWNLOAD: its state goes.
    void forget_download(WebKitDownload* download);

  private:
    std::shared_ptr<WebWindow> record(const shell::WindowRef& window);
    Expected<std::shared_ptr<WebWindow>, shell::ShellError> require_record(const shell::WindowRef& window);
    void forget(WebWindow& window);
    void deliver_event(WebWindow& window, const std::string& event, const nlohmann::json& payload);
    // Delivers the pending events the page now listens to (all names, or only `only`).
    void flush_pending(WebWindow& window, const std::optional<std::string>& only);
    bool is_subscribed(const WebWindow& window, const std::string& event) const;
    void handle_core_command(WebWindow& window, shell::CommandCall& call);
    void open_url_for_page(shell::CommandCall& call);
    void notify_for_page(shell::CommandCall& call);
    void register_asset_scheme();

    shell::AppContext m_context;
    shell::CommandHandler m_command_handler;
    std::thread::id m_main_thread;
    GObjectPtr<WebKitWebContext> m_web_context;
    // The view made with the shell, so that the web process starts before the setup hook runs, and its
    // content manager: the first window that needs a view of its own takes both.
    GObjectPtr<WebKitWebView> m_first_view;
    GObjectPtr<WebKitUserContentManager> m_first_content;
    std::map<shell::WindowId, std::shared_ptr<WebWindow>> m_windows;
    // Downloads in progress, each with the handler and window taken at its start. After the web context, so
    // that they go first.
    std::map<WebKitDownload*, std::shared_ptr<ActiveDownload>> m_downloads;
    shell::WindowId m_next_window_id = 1;
    std::atomic<shell::ListenerId> m_next_listener_id{1};
    std::map<shell::ListenerId, std::pair<std::string, shell::EventHandler>> m_listeners;
    std::optional<std::string> m_current_launch_link;
    // Tray icons by id; each stays until the process ends.
    std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> m_trays;
    // Each tray's tooltip as last shown, readable from any thread: the notifications task sets the count on
    // every pass, and an unchanged count must not wake the main thread.
    std::mutex m_tooltips_mutex;
    std::map<std::string, std::string, std::less<>> m_shown_tooltips;
    SecretServiceStore m_secret_store;
    Expected<std::filesystem::path, shell::ShellError> m_executable;
    int m_exit_code = 0;
    bool m_exit_requested = false;
    bool m_restart_requested = false;
    std::string m_activation_token;
};

}  // namespace zelo::gtk
