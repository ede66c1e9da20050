// The desktop shell as the program sees it: web-view windows, events between pages and the program, the tray,
// the secret store, the URL opener and schemes, known folders, tasks and the main loop. Any thread may call
// it; window work from other threads is carried out on the main thread. Owned by the backend's app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "shell/app_context.hpp"
#include "shell/credential_store.hpp"
#include "shell/state_registry.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace zelo::shell {

struct ShellError {
    std::string message;
    const std::string& text() const { return message; }
};

// A desktop notification. Both texts are shown as they are, never read as markup.
struct Toast {
    std::string title;
    std::string body;
};

using ListenerId = std::uint64_t;
// In-process event listener; called on the main thread with the event's payload.
using EventHandler = std::function<void(const nlohmann::json& payload)>;

class Shell {
  public:
    virtual ~Shell() = default;

    virtual const AppContext& context() const = 0;

    // --- threads -------------------------------------------------------------------------------------------
    virtual bool is_main_thread() const = 0;
    // Queues fn to run on the main thread; returns at once. Safe from any thread, also from the main thread.
    virtual void post(std::function<void()> fn) = 0;

    // Runs fn on the main thread and returns its result: inline on the main thread, otherwise posted and
    // awaited.
    template <class F>
    auto call(F&& fn) -> std::invoke_result_t<F&> {
        using Result = std::invoke_result_t<F&>;
        if (is_main_thread()) {
            return fn();
        }
        // Shared, so that the main thread may still be leaving the task when this thread has its result.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(fn));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    // Runs body on a new detached worker thread named `name` (at most 15 bytes are kept).
    virtual void spawn_task(std::string name, std::function<void()> body) = 0;

    // Values registered once and reached by type (the application state).
    StateRegistry& states() { return m_states; }

    // --- windows (each call runs on the main thread) ---
    // Fails when a window with the same label exists or the engine cannot make the window.
    virtual Expected<WindowRef, ShellError> build_window(WindowDescription description) = 0;
    virtual std::optional<WindowRef> find_window(std::string_view label) = 0;
    virtual std::vector<WindowRef> windows() = 0;
    virtual Expected<void, ShellError> show_window(const WindowRef& window) = 0;
    virtual Expected<void, ShellError> unminimize_window(const WindowRef& window) = 0;
    virtual Expected<void, ShellError> focus_window(const WindowRef& window) = 0;
    virtual Expected<void, ShellError> hide_window(const WindowRef& window) = 0;
    // Closes the window for good without a close request. Its label is free once this returns, even when
    // called from a callback of the window's own web view (the teardown itself then finishes later on the
    // main loop).
    virtual Expected<void, ShellError> destroy_window(const WindowRef& window) = 0;
    virtual Expected<void, ShellError> set_window_title(const WindowRef& window,
                                                        const std::string& title) = 0;
    virtual Expected<bool, ShellError> is_window_visible(const WindowRef& window) = 0;
    virtual Expected<bool, ShellError> is_window_focused(const WindowRef& window) = 0;
    virtual Expected<void, ShellError> navigate_window(const WindowRef& window, const std::string& url) = 0;
    virtual Expected<ListenerId, ShellError> add_window_event_handler(const WindowRef& window,
                                                                      WindowEventHandler handler) = 0;

    // --- events ---
    // Sends the event to every page that listens to it (a page still loading gets it once its bridge is
    // ready), then to every in-process listener. Fails for a name that is_valid_event_name refuses.
    virtual Expected<void, ShellError> emit(const std::string& event, const nlohmann::json& payload) = 0;
    virtual ListenerId listen(const std::string& event, EventHandler handler) = 0;
    virtual void unlisten(ListenerId id) = 0;

    // --- tray (each call runs on the main thread) ---
    // Fails when an icon with the same id exists or the desktop cannot make the icon or its menu.
    virtual Expected<TrayRef, ShellError> build_tray(TrayDescription description) = 0;
    virtual std::optional<TrayRef> find_tray(std::string_view id) = 0;
    virtual Expected<void, ShellError> set_tray_tooltip(const TrayRef& tray, const std::string& text) = 0;
    virtual Expected<std::string, ShellError> tray_tooltip(const TrayRef& tray) = 0;

    // --- toasts ---
    // Shows the toast through the desktop's notification service. It may wait for that service to answer,
    // so call it from a worker thread. Fails when there is no such service or it refuses the toast.
    virtual Expected<void, ShellError> show_toast(const Toast& toast) = 0;

    // --- secret store ---
    virtual CredentialStore& credential_store() = 0;

    // --- URL opener, URL schemes and launch links ---
    // Hands the URL to the desktop's default handler for its scheme; returns once the desktop was asked.
    virtual Expected<void, ShellError> open_url_in_browser(const std::string& url) = 0;
    // Makes this program the current user's handler of links on `scheme`.
    virtual Expected<void, ShellError> register_url_scheme(const std::string& scheme) = 0;
    // The link the program was started with, or the latest one a later start handed over; empty when none.
    virtual Expected<std::vector<std::string>, ShellError> current_launch_urls() = 0;
    // A later start's argument list (program path first). When it is the path and exactly one URL on one of
    // the configured schemes, that URL becomes the current launch link and is announced as
    // "deep-link://new-url".
    virtual void accept_launch_arguments(const std::vector<std::string>& args) = 0;

    // --- known folders and the program's file ---
    // The user's folder for the program's settings: the XDG config folder joined with the identifier.
    virtual Expected<std::filesystem::path, ShellError> app_data_folder() = 0;
    virtual std::filesystem::path temp_folder() = 0;
    // The user's folder for downloads (the XDG download folder, else "Downloads" in the home folder); it may
    // not exist yet. Fails when neither is known.
    virtual Expected<std::filesystem::path, ShellError> downloads_folder() = 0;
    // The user's home folder.
    virtual Expected<std::filesystem::path, ShellError> profile_folder() = 0;
    virtual Expected<std::filesystem::path, ShellError> executable_path() = 0;

    // --- updates ---
    // Hands a downloaded and verified update package to the platform's installer. On Linux the package is the
    // program's new executable, written in the folder of the running one (executable_path()): it is made
    // executable, flushed to disk and renamed over the program's file, so that the file is the old program or
    // the new one and never a mix; the running process goes on unchanged and the call returns. On Windows the
    // package is the installer: it is started in `install_mode` ("passive": progress shown, no questions),
    // the shell's clean-up for exit runs and the process ends with exit code 0 inside this call.
    virtual Expected<void, ShellError> install_update(const std::filesystem::path& package,
                                                      std::string_view install_mode) = 0;

    // --- application ---
    // Asks the main loop to end; the process then exits with this code after the shell's clean-up. Returns at
    // once.
    virtual void exit_app(int code) = 0;
    // Ends the main loop, runs the shell's clean-up for exit and starts the program's executable again, which
    // is whatever file now sits at the program's path (on Linux in place of this process, with its id and
    // without the launch links). Does not return in a real shell; call it from a worker thread.
    virtual void restart_app() = 0;

  private:
    StateRegistry m_states;
};

}  // namespace zelo::shell
