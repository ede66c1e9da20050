// A shell that records every call instead of showing anything, for logic tests. Single-threaded: the test
// thread is its main thread, and posted work runs when the test calls run_posted().
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace zelo::test {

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

    // What happened, one line per call, e.g. "build main", "show main#1", "destroy main#1".
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, nlohmann::json>> emitted;
    std::vector<std::vector<std::string>> launch_arguments;
    std::optional<int> exit_code;

    // Scripting: the next build fails with this text; window requests fail for these operations ("show",
    // ...).
    std::optional<std::string> fail_next_build;
    std::vector<std::string> failing_operations;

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
    void emit(const std::string& event, const nlohmann::json& payload) override;
    shell::ListenerId listen(const std::string& event, shell::EventHandler handler) override;
    void unlisten(shell::ListenerId id) override;
    void accept_launch_arguments(const std::vector<std::string>& args) override;
    void exit_app(int code) override;

  private:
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
