/*
 * Stands in for a desktop's system tray in tests. It starts its own status-notifier-watcher and,
 * optionally, a gtk-sni-tray-standalone host, then inspects the items that register with the
 * watcher over D-Bus. SniHost::State holds two private session-bus connections: one for blocking
 * calls, and one that only collects StatusNotifierItem signals into a mutex-guarded list filled on
 * GDBus's thread. Startup runs in a fixed order against a single deadline: connections and signal
 * match, a check that no other watcher exists, the watcher, then the tray and its registration as
 * host. Tests then query items, menus and signal counts by the watcher's list entries.
 */
#include "support/sni_host.hpp"

#include <gio/gio.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "support/child_process.hpp"
#include "support/session_bus.hpp"

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kBusDriverPath = "/org/freedesktop/DBus";
constexpr const char* kTrayClass = "gtk-sni-tray-standalone";
constexpr int kCallTimeoutMs = 10000;

using Variant = VariantPtr;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    // Clamped at zero, so a deadline already passed gives an empty wait rather than a negative
    // one.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
}

// Polls PRED every 50 ms until it holds or DEADLINE passes; whether it held.
bool poll_until(const std::function<bool()>& pred, Clock::time_point deadline) {
    // The predicate runs before the deadline is checked, so it is tried at least once even when
    // the deadline has passed.
    while (!pred()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The end of what a child wrote, for a report.
std::string tail_of(const std::string& text, std::size_t length = 2000) {
    // A 5000-character log becomes "..." followed by its last 2000 characters.
    return text.size() <= length ? text : "..." + text.substr(text.size() - length);
}

std::string describe_output(const char* name, const ChildProcess* child) {
    if (child == nullptr) {
        return std::string(name) + ": not running\n";
    }
    return std::string(name) + " (pid " + std::to_string(child->pid()) + ") stdout:\n" +
           tail_of(child->stdout_text()) + "\n" + name + " stderr:\n" + tail_of(child->stderr_text()) + "\n";
}

// An item's bus name and object path from an entry of the watcher's list: "name" or "name/path".
std::pair<std::string, std::string> split_entry(const std::string& entry) {
    const auto slash = entry.find('/');
    if (slash == std::string::npos) {
        // A bare bus name is taken to serve its item at /StatusNotifierItem. ":1.42/org/x/Item"
        // splits into ":1.42" and "/org/x/Item".
        return {entry, kItemPath};
    }
    return {entry.substr(0, slash), entry.substr(slash)};
}

// The signals the host's signal connection has seen, filled on GDBus's thread.
struct SeenSignals {
    // The filter appends on GDBus's worker thread while the test thread counts, so both sides take
    // this lock.
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> sender_and_member;
};

GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
        g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) == 0) {
        // DATA is a heap-held shared_ptr, so the list outlives State for as long as the filter may
        // still run.
        auto& seen = **static_cast<std::shared_ptr<SeenSignals>*>(data);
        const char* sender = g_dbus_message_get_sender(message);
        const char* member = g_dbus_message_get_member(message);
        std::lock_guard hold(seen.lock);
        seen.sender_and_member.emplace_back(sender != nullptr ? sender : "", member != nullptr ? member : "");
    }
    // The message is returned unchanged so GDBus delivers it as usual; the filter only observes.
    return message;
}

std::string text_of(GVariant* properties, const char* name) {
    const gchar* text = nullptr;
    // Menu is an object path rather than a string, so both types are tried. A missing or
    // differently typed property gives an empty string.
    if (g_variant_lookup(properties, name, "&s", &text) || g_variant_lookup(properties, name, "&o", &text)) {
        return text;
    }
    return {};
}

std::vector<SniPixmap> pixmaps_of(GVariant* value) {
    std::vector<SniPixmap> pixmaps;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    // Each pixmap is (width, height, bytes); the bytes are copied into the vector before the
    // array's variant is released.
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
        Variant owned(bytes);
        gsize length = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &length, 1));
        pixmaps.push_back(SniPixmap{width, height, std::vector<std::uint8_t>(data, data + length)});
    }
    return pixmaps;
}

// One (ia{sv}av) of a dbusmenu layout, with everything below it.
SniMenuEntry menu_entry_of(GVariant* layout) {
    SniMenuEntry entry;
    GVariant* properties = nullptr;
    GVariantIter* children = nullptr;
    // A layout is (id, properties, children), where each child is a variant boxing another layout;
    // the recursion walks the whole tree.
    g_variant_get(layout, "(i@a{sv}av)", &entry.id, &properties, &children);
    Variant owned(properties);
    entry.label = text_of(properties, "label");
    while (GVariant* child = g_variant_iter_next_value(children)) {
        Variant owned_child(child);
        GVariant* inner = g_variant_get_variant(child);
        Variant owned_inner(inner);
        // A child of any other shape is skipped rather than failing the whole layout.
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE("(ia{sv}av)"))) {
            entry.children.push_back(menu_entry_of(inner));
        }
    }
    // The iterator that g_variant_get allocated for "av" must be freed here.
    g_variant_iter_free(children);
    return entry;
}

}  // namespace

struct SniHost::State {
    SessionBusConnection bus;
    // Kept apart from BUS so that its match rule and filter see only the items' signals.
    SessionBusConnection signal_bus;  // only receives the items' signals
    std::shared_ptr<SeenSignals> seen = std::make_shared<SeenSignals>();
    guint filter = 0;
    std::optional<ChildProcess> watcher;
    std::optional<ChildProcess> tray;
    WindowId tray_window = 0;

    ~State() {
        tray.reset();
        const bool had_watcher = watcher.has_value();
        watcher.reset();
        if (had_watcher && bus) {
            // The bus frees a name once it sees the connection close, a moment after the process ended.
            (void)poll_until([&] { return !name_owned(kWatcher).value_or(true); }, Clock::now() + 5s);
        }
        if (signal_bus) {
            // Removing the filter stops further callbacks; GDBus then releases the filter's data
            // itself.
            g_dbus_connection_remove_filter(signal_bus.get(), filter);
        }
    }

    Expected<Variant, SniHostError> call(const std::string& destination, const std::string& path,
                                         const char* interface, const char* method, GVariant* arguments,
                                         const char* reply) {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(
            bus.get(), destination.c_str(), path.c_str(), interface, method, arguments, G_VARIANT_TYPE(reply),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (answer == nullptr) {
            return make_unexpected(SniHostError{std::string(method) + " on " + destination +
                                                " failed: " + take_error_text(error)});
        }
        return Variant(answer);
    }

    Expected<bool, SniHostError> name_owned(const std::string& name) {
        auto answer = call(kBusDriver, kBusDriverPath, kBusDriver, "NameHasOwner",
                           g_variant_new("(s)", name.c_str()), "(b)");
        if (!answer) {
            return make_unexpected(answer.error());
        }
        gboolean owned = FALSE;
        g_variant_get(answer->get(), "(b)", &owned);
        return owned != FALSE;
    }

    Expected<Variant, SniHostError> watcher_property(const char* name) {
        // The watcher's property interface has the same name as its bus name, so kWatcher serves
        // as both.
        auto answer =
            call(kWatcher, kWatcherPath, kProperties, "Get", g_variant_new("(ss)", kWatcher, name), "(v)");
        if (!answer) {
            return make_unexpected(answer.error());
        }
        GVariant* value = nullptr;
        g_variant_get(answer->get(), "(v)", &value);
        return Variant(value);
    }

    Expected<void, SniHostError> start_watcher(Clock::time_point deadline) {
        watcher.reset();
        auto child = ChildProcess::start({"status-notifier-watcher"}, current_environment());
        if (!child) {
            return make_unexpected(
                SniHostError{"cannot start status-notifier-watcher: " + child.error().message});
        }
        watcher.emplace(std::move(*child));
        const bool owned = poll_until(
            [&] { return !watcher->is_running() || name_owned(kWatcher).value_or(false); }, deadline);
        // After the poll, a live process means the name was not taken in time and a dead one means
        // it ended at start; the error says which and adds the process's output.
        if (!owned || !watcher->is_running()) {
            return make_unexpected(
                SniHostError{std::string(watcher->is_running() ? "the watcher did not take its name in time"
                                                               : "the watcher ended at its start") +
                             "\n" + describe_output("status-notifier-watcher", &*watcher)});
        }
        return {};
    }

    Expected<void, SniHostError> start_tray(X11Probe& probe, Clock::time_point deadline) {
        tray.reset();
        tray_window = 0;
        auto child = ChildProcess::start({"gtk-sni-tray-standalone", "--bottom", "--end", "--size", "32"},
                                         current_environment());
        if (!child) {
            return make_unexpected(
                SniHostError{"cannot start gtk-sni-tray-standalone: " + child.error().message});
        }
        tray.emplace(std::move(*child));
        auto window = probe.wait_for_window_of_class(kTrayClass, left_until(deadline),
                                                     WindowFilter::of_process(tray->pid()));
        probe.take_errors();
        if (!window) {
            return make_unexpected(SniHostError{"the tray showed no window\n" +
                                                describe_output("gtk-sni-tray-standalone", &*tray)});
        }
        // tray_window is set only once a window of the tray's own pid and class has appeared.
        tray_window = *window;
        // The tray asks the watcher for its items once it is registered as the host.
        const bool registered = poll_until(
            [&] {
                auto value = watcher_property("IsStatusNotifierHostRegistered");
                // A failed read or a non-boolean value counts as not registered, so polling goes
                // on until the deadline.
                return value && g_variant_is_of_type(value->get(), G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value->get());
            },
            deadline);
        if (!registered) {
            return make_unexpected(SniHostError{"the tray did not register as the watcher's host\n" +
                                                describe_output("gtk-sni-tray-standalone", &*tray)});
        }
        return {};
    }

    Expected<std::vector<std::string>, SniHostError> registered_items() {
        auto value = watcher_property("RegisteredStatusNotifierItems");
        if (!value) {
            return make_unexpected(value.error());
        }
        // A value of another type is an error rather than an empty list.
        if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_STRING_ARRAY)) {
            return make_unexpected(SniHostError{"RegisteredStatusNotifierItems is not a list of strings"});
        }
        std::vector<std::string> items;
        GVariantIter iter;
        g_variant_iter_init(&iter, value->get());
        const gchar* entry = nullptr;
        while (g_variant_iter_next(&iter, "&s", &entry)) {
            items.emplace_back(entry);
        }
        return items;
    }

    Expected<pid_t, SniHostError> process_of(const std::string& bus_name) {
        auto answer = call(kBusDriver, kBusDriverPath, kBusDriver, "GetConnectionUnixProcessID",
                           g_variant_new("(s)", bus_name.c_str()), "(u)");
        if (!answer) {
            return make_unexpected(answer.error());
        }
        guint32 pid = 0;
        g_variant_get(answer->get(), "(u)", &pid);
        return static_cast<pid_t>(pid);
    }
};

SniHost::SniHost(std::unique_ptr<State> state) : m_state(std::move(state)) {}
SniHost::SniHost(SniHost&& other) noexcept = default;
SniHost& SniHost::operator=(SniHost&& other) noexcept = default;
SniHost::~SniHost() = default;

// The host's connections and a watcher of its own, started by DEADLINE.
Expected<std::unique_ptr<SniHost::State>, SniHostError> SniHost::start_state(Clock::time_point deadline) {
    auto state = std::make_unique<State>();
    auto bus = open_session_bus();
    // Both connections are opened before either error is checked; the first failure found is
    // reported.
    auto signal_bus = open_session_bus();
    if (!bus || !signal_bus) {
        return make_unexpected(SniHostError{!bus ? bus.error() : signal_bus.error()});
    }
    state->bus = std::move(*bus);
    state->signal_bus = std::move(*signal_bus);
    // The filter's data is freed by GDBus once the filter can no longer run.
    state->filter = g_dbus_connection_add_filter(
        state->signal_bus.get(), on_message, new std::shared_ptr<SeenSignals>(state->seen),
        [](gpointer data) { delete static_cast<std::shared_ptr<SeenSignals>*>(data); });
    GError* error = nullptr;
    // AddMatch asks the bus to route every StatusNotifierItem signal to this connection. A null
    // reply type accepts any answer, and the answer is then discarded.
    GVariant* added = g_dbus_connection_call_sync(
        state->signal_bus.get(), kBusDriver, kBusDriverPath, kBusDriver, "AddMatch",
        g_variant_new("(s)", "type='signal',interface='org.kde.StatusNotifierItem'"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (added == nullptr) {
        return make_unexpected(SniHostError{"AddMatch failed: " + take_error_text(error)});
    }
    g_variant_unref(added);

    auto present = state->name_owned(kWatcher);
    if (!present) {
        return make_unexpected(present.error());
    }
    // A watcher already on the bus holds the name this helper needs, so start is refused instead
    // of sharing that watcher.
    if (*present) {
        return make_unexpected(SniHostError{"another StatusNotifierWatcher runs in this session already"});
    }
    if (auto started = state->start_watcher(deadline); !started) {
        return make_unexpected(started.error());
    }
    return state;
}

Expected<SniHost, SniHostError> SniHost::start(X11Probe& probe, std::chrono::milliseconds timeout) {
    // One deadline covers both stages, so the tray gets only the part of TIMEOUT the watcher left.
    const auto deadline = Clock::now() + timeout;
    auto state = start_state(deadline);
    if (!state) {
        return make_unexpected(state.error());
    }
    if (auto started = (*state)->start_tray(probe, deadline); !started) {
        return make_unexpected(started.error());
    }
    return SniHost(std::move(*state));
}

Expected<SniHost, SniHostError> SniHost::start_watcher_only(std::chrono::milliseconds timeout) {
    auto state = start_state(Clock::now() + timeout);
    if (!state) {
        return make_unexpected(state.error());
    }
    return SniHost(std::move(*state));
}

WindowId SniHost::tray_window() const {
    return m_state->tray_window;
}
pid_t SniHost::tray_pid() const {
    // -1 when no tray was started, as after start_watcher_only.
    return m_state->tray ? m_state->tray->pid() : -1;
}

Expected<void, SniHostError> SniHost::stop_watcher(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Having no watcher and failing to signal it are both reported as not running.
    if (!m_state->watcher || !m_state->watcher->send_signal(SIGKILL)) {
        return make_unexpected(SniHostError{"the watcher was not running"});
    }
    // SIGKILL cannot be caught, so the only error here is a process that had not ended when the
    // time ran out.
    if (!m_state->watcher->wait_for_exit(left_until(deadline))) {
        return make_unexpected(SniHostError{"the watcher outlived SIGKILL"});
    }
    // The bus frees the name only after it sees the connection close, so the name is polled until
    // it is free or the deadline passes.
    if (!poll_until([&] { return !m_state->name_owned(kWatcher).value_or(true); }, deadline)) {
        return make_unexpected(SniHostError{"the watcher's name stayed taken after it ended"});
    }
    return {};
}

Expected<void, SniHostError> SniHost::start_watcher(std::chrono::milliseconds timeout) {
    return m_state->start_watcher(Clock::now() + timeout);
}

Expected<void, SniHostError> SniHost::restart_tray(X11Probe& probe, std::chrono::milliseconds timeout) {
    // Replaces the tray process and its window, and returns only after the new tray has registered
    // with the watcher as host.
    return m_state->start_tray(probe, Clock::now() + timeout);
}

Expected<bool, SniHostError> SniHost::watcher_present() {
    return m_state->name_owned(kWatcher);
}

Expected<std::vector<std::string>, SniHostError> SniHost::registered_items() {
    return m_state->registered_items();
}

Expected<bool, SniHostError> SniHost::host_registered() {
    auto value = m_state->watcher_property("IsStatusNotifierHostRegistered");
    if (!value) {
        return make_unexpected(value.error());
    }
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_BOOLEAN)) {
        return make_unexpected(SniHostError{"IsStatusNotifierHostRegistered is not a boolean"});
    }
    return g_variant_get_boolean(value->get()) != FALSE;
}

Expected<std::vector<std::string>, SniHostError> SniHost::registered_items_of(pid_t pid) {
    auto items = m_state->registered_items();
    if (!items) {
        return make_unexpected(items.error());
    }
    std::vector<std::string> owned;
    for (const auto& entry : *items) {
        // A name whose owner is gone may still be listed for a moment; it belongs to nobody.
        auto owner = m_state->process_of(split_entry(entry).first);
        if (owner && *owner == pid) {
            owned.push_back(entry);
        }
    }
    return owned;
}

std::optional<std::string> SniHost::wait_for_item_of(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    (void)poll_until(
        [&] {
            auto items = registered_items_of(pid);
            // Only exactly one item for PID counts. A process with two items keeps the poll
            // running, and the result is empty at the deadline.
            if (items && items->size() == 1) {
                found = items->front();
            }
            return found.has_value();
        },
        Clock::now() + timeout);
    return found;
}

Expected<SniItem, SniHostError> SniHost::item(const std::string& entry) {
    const auto [name, path] = split_entry(entry);
    auto answer =
        m_state->call(name, path, kProperties, "GetAll", g_variant_new("(s)", kItemInterface), "(a{sv})");
    if (!answer) {
        return make_unexpected(answer.error());
    }
    GVariant* properties = nullptr;
    g_variant_get(answer->get(), "(@a{sv})", &properties);
    Variant owned(properties);
    SniItem item;
    item.category = text_of(properties, "Category");
    item.id = text_of(properties, "Id");
    item.title = text_of(properties, "Title");
    item.menu = text_of(properties, "Menu");
    gboolean is_menu = TRUE;
    // item_is_menu is assigned only when the item reports ItemIsMenu as a boolean.
    if (g_variant_lookup(properties, "ItemIsMenu", "b", &is_menu)) {
        item.item_is_menu = is_menu != FALSE;
    }
    if (GVariant* tip = g_variant_lookup_value(properties, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        Variant owned_tip(tip);
        const gchar* icon = nullptr;
        const gchar* title = nullptr;
        const gchar* text = nullptr;
        // Passing null for the tooltip's pixmap array skips it; the three strings point into TIP,
        // which stays owned until the end of this block.
        g_variant_get(tip, "(&sa(iiay)&s&s)", &icon, nullptr, &title, &text);
        item.tool_tip = SniToolTip{icon, title, text};
    }
    if (GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
        Variant owned_pixmaps(pixmaps);
        item.icon_pixmap = pixmaps_of(pixmaps);
    }
    return item;
}

Expected<void, SniHostError> SniHost::activate(const std::string& entry, int x, int y) {
    const auto [name, path] = split_entry(entry);
    auto answer = m_state->call(name, path, kItemInterface, "Activate", g_variant_new("(ii)", x, y), "()");
    if (!answer) {
        return make_unexpected(answer.error());
    }
    return {};
}

Expected<SniMenuEntry, SniHostError> SniHost::menu_layout(const std::string& entry,
                                                          const std::string& menu_path) {
    const auto name = split_entry(entry).first;
    // The call goes to the item's bus name, but at MENU_PATH instead of the item path.
    auto answer =
        m_state->call(name, menu_path, kMenuInterface, "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!answer) {
        return make_unexpected(answer.error());
    }
    GVariant* layout = nullptr;
    // The layout's revision number is not needed and is skipped.
    g_variant_get(answer->get(), "(u@(ia{sv}av))", nullptr, &layout);
    Variant owned(layout);
    return menu_entry_of(layout);
}

Expected<void, SniHostError> SniHost::click_menu_entry(const std::string& entry, const std::string& menu_path,
                                                       int id) {
    const auto name = split_entry(entry).first;
    auto answer = m_state->call(name, menu_path, kMenuInterface, "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
    if (!answer) {
        return make_unexpected(answer.error());
    }
    return {};
}

Expected<std::size_t, SniHostError> SniHost::signals_from(const std::string& entry,
                                                          const std::string& member) {
    const auto name = split_entry(entry).first;
    // Signals carry the sender's unique name, so an entry's well-known name is first resolved to
    // its current owner.
    auto answer = m_state->call(kBusDriver, kBusDriverPath, kBusDriver, "GetNameOwner",
                                g_variant_new("(s)", name.c_str()), "(s)");
    if (!answer) {
        return make_unexpected(answer.error());
    }
    const gchar* owner = nullptr;
    g_variant_get(answer->get(), "(&s)", &owner);
    std::lock_guard hold(m_state->seen->lock);
    std::size_t count = 0;
    for (const auto& [sender, seen_member] : m_state->seen->sender_and_member) {
        // Signals sent under an earlier owner of the same name carried a different unique name and
        // are not counted.
        count += (sender == owner && seen_member == member) ? 1 : 0;
    }
    return count;
}

std::string SniHost::output() const {
    // Covers both processes and marks any that was never started as not running.
    return describe_output("status-notifier-watcher", m_state->watcher ? &*m_state->watcher : nullptr) +
           describe_output("gtk-sni-tray-standalone", m_state->tray ? &*m_state->tray : nullptr);
}

}  // namespace zelo::test
