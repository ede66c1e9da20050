// A shell that records every call instead of showing anything, for logic tests. Single-threaded: the test
// thread is its main thread, and posted work runs when the test calls run_posted().
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace zelo::test {

// An in-memory secret store. Scripting: `failure` makes every operation fail with that error.
class FakeCredentialStore : public shell::CredentialStore {
  public:
    std::map<std::pair<std::string, std::string>, std::string> secrets;
    std::optional<shell::CredentialError> failure;
    // One line per call: "read service/user", "write service/user", "remove service/user".
    std::vector<std::string> calls;
    // Where the same lines also go, prefixed with "store ", e.g. the owning shell's call log.
    std::vector<std::string>* shared_log = nullptr;

    Expected<std::string, shell::CredentialError> read(const shell::CredentialEntry& entry) override;
    Expected<void, shell::CredentialError> write(const shell::CredentialEntry& entry,
                                                 const std::string& secret) override;
    Expected<void, shell::CredentialError> remove(const shell::CredentialEntry& entry) override;

  private:
    void record(const std::string& line);
};

struct FakeTray {
    shell::TrayDescription description;
    std::string tooltip;
};

struct FakeTask {
    std::string name;
    std::function<void()> body;
};

struct FakeWindow {
    shell::WindowRef ref;
    shell::WindowDescription description;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    std::string url;
    std::map<shell::ListenerId, shell::WindowEventHandler> handlers;
};

class FakeShell : public shell::Shell {
  public:
    FakeShell();
    explicit FakeShell(shell::AppContext context);
    // The store writes into this shell's call log: not copyable.
    FakeShell(const FakeShell&) = delete;
    FakeShell& operator=(const FakeShell&) = delete;

    // What happened, one line per call, e.g. "build main", "show main#1", "destroy main#1", "listen EVENT",
    // "store read service/user".
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, nlohmann::json>> emitted;
    std::vector<std::vector<std::string>> launch_arguments;
    std::optional<int> exit_code;

    std::map<std::string, FakeTray> trays;
    // Spawned tasks, not run: a test runs the body it wants to.
    std::vector<FakeTask> tasks;
    std::vector<std::string> opened_urls;
    std::vector<shell::Toast> toasts;
    std::vector<std::string> registered_schemes;
    // Packages install_update was handed (left where they are).
    std::vector<std::filesystem::path> installed_packages;
    FakeCredentialStore store;

    // Scripting: the next build fails with this text; window requests fail for these operations ("show",
    // ...). The other operations that can fail are named "build_tray", "set_tray_tooltip", "show_toast",
    // "open_url", "register_url_scheme <scheme>", "current_launch_urls", "app_data_folder",
    // "downloads_folder", "profile_folder", "executable_path", "install_update".
    std::optional<std::string> fail_next_build;
    std::vector<std::string> failing_operations;
    // What the queries answer.
    std::vector<std::string> launch_urls;
    std::filesystem::path app_data = "/home/user/.config/app.zeloai.zelo";
    std::filesystem::path temp = "/tmp";
    std::filesystem::path downloads = "/home/user/Downloads";
    std::filesystem::path profile = "/home/user";
    std::filesystem::path executable = "/usr/lib/zelo/zelo";

    FakeWindow* window(std::string_view label);
    // Raises a window event the way the backend does: every handler of the window, in registration order; an
    // unprevented close request then closes the window.
    void fire(const shell::WindowRef& window, shell::WindowEvent& event);
    void run_posted();

    const shell::AppContext& context() const override { return m_context; }
    bool is_main_thread() const override { return true; }
    void post(std::function<void()> fn) override { m_posted.push_back(std::move(fn)); }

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
    shell::CredentialStore& credential_store() override { return store; }
    Expected<void, shell::ShellError> open_url_in_browser(const std::string& url) override;
    Expected<void, shell::ShellError> register_url_scheme(const std::string& scheme) override;
    Expected<std::vector<std::string>, shell::ShellError> current_launch_urls() override;
    void accept_launch_arguments(const std::vector<std::string>& args) override;
    Expected<std::filesystem::path, shell::ShellError> app_data_folder() override;
    std::filesystem::path temp_folder() override { return temp; }
    Expected<std::filesystem::path, shell::ShellError> downloads_folder() override;
    Expected<std::filesystem::path, shell::ShellError> profile_folder() override;
    Expected<std::filesystem::path, shell::ShellError> executable_path() override;
    void exit_app(int code) override;
    void restart_app() override;
    Expected<void, shell::ShellError> install_update(const std::filesystem::path& package,
                                                     std::string_view install_mode) override;

  private:
    bool fails(const std::string& operation) const;
    // Removes the window and tells its handlers it was destroyed, as the backend does.
    void close(const shell::WindowRef& window);
    Expected<FakeWindow*, shell::ShellError> operate(const std::string& operation,
                                                     const shell::WindowRef& window);

    shell::AppContext m_context;
    std::map<shell::WindowId, FakeWindow> m_windows;
    shell::WindowId m_next_id = 1;
    shell::ListenerId m_next_listener = 1;
    std::map<shell::ListenerId, std::pair<std::string, shell::EventHandler>> m_listeners;
    std::vector<std::function<void()>> m_posted;
};

// A context with the product's shape and no pages; enough for logic tests.
shell::AppContext minimal_context();

}  // namespace zelo::test
