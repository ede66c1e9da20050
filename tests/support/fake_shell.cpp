/*
 * Implements the recording fake shell and the in-memory credential store that its header declares.
 * Each shell call first appends a line to `calls`, then checks the scripted failures
 * (`fail_next_build`, `failing_operations`), and only then changes in-memory state: windows keyed
 * by id, trays keyed by id, listeners, queued work. Window requests all go through operate, which
 * logs, finds the window by id and label, and applies the failure list, so a logged call may still
 * fail. Closing a window, by destroy_window or by an unprevented close request in fire, erases it
 * before its handlers get a Destroyed event. The store logs into the shell's own call log through
 * shared_log, which the constructor sets.
 */
#include "support/fake_shell.hpp"

#include <algorithm>

#include "shell/deep_link.hpp"
#include "shell/page_bridge.hpp"

namespace zelo::test {
namespace {

// Gives "label#id", e.g. label "main" with id 1 gives "main#1", so log lines can tell apart two
// windows that had the same label at different times.
std::string name_of(const shell::WindowRef& ref) {
    return ref.label + "#" + std::to_string(ref.id);
}

}  // namespace

shell::AppContext minimal_context() {
    // Only the config values set below are filled in; the rest of the context stays empty.
    // url_schemes is what accept_launch_arguments uses to find a deep link in the arguments.
    shell::AppContext context{{}, shell::EmbeddedPages({}, {}, {}), std::nullopt, {}, {}};
    context.config.product_name = "Zelo";
    context.config.identifier = "app.zeloai.zelo";
    context.config.url_schemes = {"zeloai"};
    return context;
}

FakeShell::FakeShell() : FakeShell(minimal_context()) {}

FakeShell::FakeShell(shell::AppContext context) : m_context(std::move(context)) {
    // A raw pointer into this object's own log, which is why copying is deleted: a copy's store
    // would still write into the original's log.
    store.shared_log = &calls;
}

FakeWindow* FakeShell::window(std::string_view label) {
    // Linear search in id order. build_window refuses a label that is already taken, so at most
    // one window can match.
    for (auto& [id, window] : m_windows) {
        if (window.ref.label == label) {
            return &window;
        }
    }
    return nullptr;
}

void FakeShell::fire(const shell::WindowRef& ref, shell::WindowEvent& event) {
    auto it = m_windows.find(ref.id);
    if (it == m_windows.end()) {
        return;
    }
    // Iterates over a copy, so a handler that adds a handler, removes one or closes the window
    // cannot invalidate the loop; a handler added during the event does not receive it.
    auto handlers = it->second.handlers;
    for (auto& [id, handler] : handlers) {
        handler(ref, event);
    }
    // As the backend does: a close request nobody prevents closes the window for good.
    if (event.kind() == shell::WindowEventKind::CloseRequested && !event.close_prevented()) {
        // Logged before close runs, so the log shows the close-request handlers' lines, then
        // "closed main#1", then whatever the Destroyed handlers log.
        calls.push_back("closed " + name_of(ref));
        close(ref);
    }
}

void FakeShell::close(const shell::WindowRef& ref) {
    auto it = m_windows.find(ref.id);
    if (it == m_windows.end()) {
        return;
    }
    // The handlers are moved out and the window erased before Destroyed is delivered, so a handler
    // that looks the window up already finds it gone, and a second destroy from inside a handler
    // fails with "window not found" instead of recursing.
    auto handlers = std::move(it->second.handlers);
    m_windows.erase(it);
    shell::WindowEvent destroyed(shell::WindowEventKind::Destroyed);
    for (auto& [id, handler] : handlers) {
        handler(ref, destroyed);
    }
}

void FakeShell::run_posted() {
    // Repeats until the queue stays empty. Work posted while a batch runs goes into the fresh
    // m_posted and runs in the next batch, in posting order; a function that always posts again
    // keeps this from returning.
    while (!m_posted.empty()) {
        auto batch = std::move(m_posted);
        // A moved-from vector is only valid, not guaranteed empty; clearing it makes sure old work
        // cannot run twice.
        m_posted.clear();
        for (auto& fn : batch) {
            fn();
        }
    }
}

Expected<FakeWindow*, shell::ShellError> FakeShell::operate(const std::string& operation,
                                                            const shell::WindowRef& ref) {
    // Logged before any check, so calls on unknown windows and scripted failures still show up in
    // `calls`.
    calls.push_back(operation + " " + name_of(ref));
    auto it = m_windows.find(ref.id);
    // Both id and label must match. Ids are never reused, so a ref to a closed window fails here,
    // and so does a ref whose label disagrees with the stored one.
    if (it == m_windows.end() || it->second.ref.label != ref.label) {
        return make_unexpected(shell::ShellError{"window not found: " + ref.label});
    }
    if (std::find(failing_operations.begin(), failing_operations.end(), operation) !=
        failing_operations.end()) {
        return make_unexpected(shell::ShellError{operation + " failed"});
    }
    return &it->second;
}

Expected<shell::WindowRef, shell::ShellError> FakeShell::build_window(shell::WindowDescription description) {
    calls.push_back("build " + description.label);
    // The scripted failure applies once: exchange clears it, so the following build behaves
    // normally again.
    if (fail_next_build) {
        auto text = *std::exchange(fail_next_build, std::nullopt);
        return make_unexpected(shell::ShellError{text});
    }
    // Checked after the scripted failure, so a scripted failure wins even when the label is taken.
    if (window(description.label) != nullptr) {
        return make_unexpected(
            shell::ShellError{"a window with the label `" + description.label + "` already exists"});
    }
    FakeWindow created;
    // Ids start at 1 and only ever grow; closing a window frees no id.
    created.ref = shell::WindowRef{m_next_id++, description.label};
    created.url = description.url.value;
    created.description = std::move(description);
    auto ref = created.ref;
    m_windows.emplace(ref.id, std::move(created));
    return ref;
}

std::optional<shell::WindowRef> FakeShell::find_window(std::string_view label) {
    if (auto* found = window(label)) {
        return found->ref;
    }
    return std::nullopt;
}

std::vector<shell::WindowRef> FakeShell::windows() {
    std::vector<shell::WindowRef> refs;
    for (const auto& [id, window] : m_windows) {
        refs.push_back(window.ref);
    }
    return refs;
}

Expected<void, shell::ShellError> FakeShell::show_window(const shell::WindowRef& ref) {
    // On failure the error passes through unchanged and the lambda does not run, so the window is
    // left as it was.
    return operate("show", ref).map([](FakeWindow* w) { w->visible = true; });
}

Expected<void, shell::ShellError> FakeShell::unminimize_window(const shell::WindowRef& ref) {
    return operate("unminimize", ref).map([](FakeWindow* w) { w->minimized = false; });
}

Expected<void, shell::ShellError> FakeShell::focus_window(const shell::WindowRef& ref) {
    return operate("focus", ref).map([](FakeWindow* w) { w->focused = true; });
}

Expected<void, shell::ShellError> FakeShell::hide_window(const shell::WindowRef& ref) {
    return operate("hide", ref).map([](FakeWindow* w) { w->visible = false; });
}

Expected<void, shell::ShellError> FakeShell::destroy_window(const shell::WindowRef& ref) {
    // Closes at once, with no CloseRequested event, so nothing can prevent it; the handlers only
    // see Destroyed, and the log has "destroy main#1" without a "closed" line.
    return operate("destroy", ref).map([this, &ref](FakeWindow*) { close(ref); });
}

Expected<void, shell::ShellError> FakeShell::set_window_title(const shell::WindowRef& ref,
                                                              const std::string& title) {
    return operate("title", ref).map([&](FakeWindow* w) { w->description.title = title; });
}

Expected<bool, shell::ShellError> FakeShell::is_window_visible(const shell::WindowRef& ref) {
    return operate("is_visible", ref).map([](FakeWindow* w) { return w->visible; });
}

Expected<bool, shell::ShellError> FakeShell::is_window_focused(const shell::WindowRef& ref) {
    return operate("is_focused", ref).map([](FakeWindow* w) { return w->focused; });
}

Expected<void, shell::ShellError> FakeShell::navigate_window(const shell::WindowRef& ref,
                                                             const std::string& url) {
    return operate("navigate", ref).map([&](FakeWindow* w) { w->url = url; });
}

Expected<shell::ListenerId, shell::ShellError> FakeShell::add_window_event_handler(
    const shell::WindowRef& ref, shell::WindowEventHandler handler) {
    // Window handlers and app listeners share one id counter, so ids are unique across both; since
    // ids grow, the handler map runs handlers in registration order.
    return operate("add_handler", ref).map([&](FakeWindow* w) {
        auto id = m_next_listener++;
        w->handlers.emplace(id, std::move(handler));
        return id;
    });
}

Expected<void, shell::ShellError> FakeShell::emit(const std::string& event, const nlohmann::json& payload) {
    // Rejected names are not recorded, so `emitted` only holds events that were accepted.
    if (!shell::is_valid_event_name(event)) {
        return make_unexpected(shell::ShellError{"invalid event name: " + event});
    }
    emitted.emplace_back(event, payload);
    // A copy, so a listener that calls unlisten or listen during delivery cannot break the loop; a
    // listener removed mid-event still gets this event.
    auto listeners = m_listeners;
    for (auto& [id, entry] : listeners) {
        if (entry.first == event) {
            entry.second(payload);
        }
    }
    return {};
}

shell::ListenerId FakeShell::listen(const std::string& event, shell::EventHandler handler) {
    // Only listen is logged; unlisten writes no line and an unknown id does nothing.
    calls.push_back("listen " + event);
    auto id = m_next_listener++;
    m_listeners.emplace(id, std::make_pair(event, std::move(handler)));
    return id;
}

void FakeShell::unlisten(shell::ListenerId id) {
    m_listeners.erase(id);
}

void FakeShell::accept_launch_arguments(const std::vector<std::string>& args) {
    calls.push_back("accept_launch_arguments");
    launch_arguments.push_back(args);
    if (auto link = shell::launch_link_from_arguments(args, m_context.config.url_schemes)) {
        launch_urls = {*link};
        (void)emit("deep-link://new-url", nlohmann::json::array({*link}));
    }
}

void FakeShell::exit_app(int code) {
    calls.push_back("exit " + std::to_string(code));
    // Only records the code; nothing stops, and the test goes on after the call.
    exit_code = code;
}

void FakeShell::restart_app() {
    calls.push_back("restart");
}

Expected<void, shell::ShellError> FakeShell::install_update(const std::filesystem::path& package,
                                                            std::string_view install_mode) {
    // Only the file name is logged, so expected lines do not depend on the test's temp folder.
    calls.push_back("install_update " + package.filename().string() + " " + std::string(install_mode));
    if (fails("install_update")) {
        return make_unexpected(shell::ShellError{"the installer cannot start"});
    }
    installed_packages.push_back(package);
    return {};
}

}  // namespace zelo::test

namespace zelo::test {
namespace {

std::string entry_name(const shell::CredentialEntry& entry) {
    return entry.service + "/" + entry.user;
}

}  // namespace

Expected<std::string, shell::CredentialError> FakeCredentialStore::read(const shell::CredentialEntry& entry) {
    // Logged before the scripted failure is checked, like every store call.
    record("read " + entry_name(entry));
    if (failure) {
        return make_unexpected(*failure);
    }
    // Keyed by the (service, user) pair; the same service with another user is a different entry.
    auto it = secrets.find({entry.service, entry.user});
    if (it == secrets.end()) {
        return make_unexpected(shell::CredentialError{shell::CredentialError::Kind::NoEntry, "no entry"});
    }
    return it->second;
}

Expected<void, shell::CredentialError> FakeCredentialStore::write(const shell::CredentialEntry& entry,
                                                                  const std::string& secret) {
    record("write " + entry_name(entry));
    if (failure) {
        return make_unexpected(*failure);
    }
    secrets[{entry.service, entry.user}] = secret;
    return {};
}

Expected<void, shell::CredentialError> FakeCredentialStore::remove(const shell::CredentialEntry& entry) {
    record("remove " + entry_name(entry));
    if (failure) {
        return make_unexpected(*failure);
    }
    // erase returns how many entries it removed; removing a missing entry fails with NoEntry, as
    // read does.
    if (secrets.erase({entry.service, entry.user}) == 0) {
        return make_unexpected(shell::CredentialError{shell::CredentialError::Kind::NoEntry, "no entry"});
    }
    return {};
}

void FakeCredentialStore::record(const std::string& line) {
    calls.push_back(line);
    // Null for a store used on its own; then only its own `calls` gets the line.
    if (shared_log != nullptr) {
        shared_log->push_back("store " + line);
    }
}

// An exact string match, so register_url_scheme is failed by the full "register_url_scheme
// <scheme>" text.
bool FakeShell::fails(const std::string& operation) const {
    return std::find(failing_operations.begin(), failing_operations.end(), operation) !=
           failing_operations.end();
}

void FakeShell::spawn_task(std::string name, std::function<void()> body) {
    calls.push_back("spawn " + name);
    // Stored, not run; the body only runs when a test calls it from `tasks`.
    tasks.push_back({std::move(name), std::move(body)});
}

Expected<shell::TrayRef, shell::ShellError> FakeShell::build_tray(shell::TrayDescription description) {
    calls.push_back("build_tray " + description.id);
    if (fails("build_tray")) {
        return make_unexpected(shell::ShellError{"build_tray failed"});
    }
    // Checked after the scripted failure, so a taken id gives its own error only when the
    // operation is not scripted to fail.
    if (trays.count(description.id) != 0) {
        return make_unexpected(shell::ShellError{"a tray icon with the id `" + description.id + "` exists"});
    }
    auto id = description.id;
    // Copied before the description is moved, so the stored tooltip starts as the description's
    // own.
    auto tooltip = description.tooltip;
    trays.emplace(id, FakeTray{std::move(description), std::move(tooltip)});
    return shell::TrayRef{id};
}

std::optional<shell::TrayRef> FakeShell::find_tray(std::string_view id) {
    if (auto it = trays.find(std::string(id)); it != trays.end()) {
        return shell::TrayRef{it->first};
    }
    return std::nullopt;
}

Expected<void, shell::ShellError> FakeShell::set_tray_tooltip(const shell::TrayRef& tray,
                                                              const std::string& text) {
    calls.push_back("tooltip " + tray.id + " " + text);
    auto it = trays.find(tray.id);
    // An unknown tray and a scripted failure give the same error text.
    if (it == trays.end() || fails("set_tray_tooltip")) {
        return make_unexpected(shell::ShellError{"set_tray_tooltip failed"});
    }
    it->second.tooltip = text;
    return {};
}

// Not logged and cannot be scripted to fail; an unknown tray is the only error.
Expected<std::string, shell::ShellError> FakeShell::tray_tooltip(const shell::TrayRef& tray) {
    auto it = trays.find(tray.id);
    if (it == trays.end()) {
        return make_unexpected(shell::ShellError{"no tray icon " + tray.id});
    }
    return it->second.tooltip;
}

Expected<void, shell::ShellError> FakeShell::show_toast(const shell::Toast& toast) {
    calls.push_back("toast " + toast.title);
    if (fails("show_toast")) {
        return make_unexpected(shell::ShellError{"the notification service refused the toast"});
    }
    toasts.push_back(toast);
    return {};
}

Expected<void, shell::ShellError> FakeShell::open_url_in_browser(const std::string& url) {
    calls.push_back("open_url " + url);
    if (fails("open_url")) {
        return make_unexpected(shell::ShellError{"no handler for " + url});
    }
    opened_urls.push_back(url);
    return {};
}

Expected<void, shell::ShellError> FakeShell::register_url_scheme(const std::string& scheme) {
    calls.push_back("register_url_scheme " + scheme);
    // The failure key includes the scheme, so a test can fail one scheme and let the others
    // register.
    if (fails("register_url_scheme " + scheme)) {
        return make_unexpected(shell::ShellError{"cannot register " + scheme});
    }
    registered_schemes.push_back(scheme);
    return {};
}

Expected<std::vector<std::string>, shell::ShellError> FakeShell::current_launch_urls() {
    calls.push_back("current_launch_urls");
    if (fails("current_launch_urls")) {
        return make_unexpected(shell::ShellError{"current_launch_urls failed"});
    }
    return launch_urls;
}

Expected<std::filesystem::path, shell::ShellError> FakeShell::app_data_folder() {
    calls.push_back("app_data_folder");
    if (fails("app_data_folder")) {
        return make_unexpected(shell::ShellError{"no application-data folder"});
    }
    // Returns the configured path as it is; nothing is created on disk.
    return app_data;
}

Expected<std::filesystem::path, shell::ShellError> FakeShell::downloads_folder() {
    calls.push_back("downloads_folder");
    if (fails("downloads_folder")) {
        return make_unexpected(shell::ShellError{"no downloads folder"});
    }
    return downloads;
}

Expected<std::filesystem::path, shell::ShellError> FakeShell::profile_folder() {
    calls.push_back("profile_folder");
    if (fails("profile_folder")) {
        return make_unexpected(shell::ShellError{"no profile folder"});
    }
    return profile;
}

Expected<std::filesystem::path, shell::ShellError> FakeShell::executable_path() {
    calls.push_back("executable_path");
    if (fails("executable_path")) {
        return make_unexpected(shell::ShellError{"no executable path"});
    }
    return executable;
}

}  // namespace zelo::test
