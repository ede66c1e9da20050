/*
 * Starts status-notifier-watcher as a child process and hands back a SniWatcher only once the bus
 * daemon reports that this very child owns org.kde.StatusNotifierWatcher. A State keeps the
 * session bus connection and the child together. The connection is opened before the child starts
 * and serves both the ownership check and the later reads of RegisteredStatusNotifierItems, where
 * each entry gets the pid of its bus name's owner. Dropping the State sends the child SIGTERM and
 * waits a bounded time for it to exit.
 */
#include "support/sni_watcher.hpp"

#include <csignal>
#include <thread>

#include "support/session_bus.hpp"

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 5000;

// GDBus checks the reply against REPLY and turns a mismatch into an error. NO_AUTO_START makes a
// call to an unowned name fail instead of letting the bus launch a service for it. On failure the
// error text is prefixed with METHOD.
Expected<VariantPtr, std::string> call(GDBusConnection* bus, const char* destination, const char* path,
                                       const char* interface, const char* method, GVariant* arguments,
                                       const char* reply) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments,
                                                   G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                   kCallTimeoutMs, nullptr, &error);
    if (answer == nullptr) {
        return make_unexpected(std::string(method) + " failed: " + take_error_text(error));
    }
    return VariantPtr(answer);
}

// The process behind bus name NAME, as the bus daemon knows it; nullopt when nobody owns the name.
std::optional<pid_t> owner_pid(GDBusConnection* bus, const std::string& name) {
    // Any failure of this call, including the case where nobody owns NAME, comes back as nullopt.
    auto answer = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!answer) {
        return std::nullopt;
    }
    guint32 pid = 0;
    g_variant_get(answer->get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
}

}  // namespace

struct SniWatcher::State {
    SessionBusConnection bus;
    std::optional<ChildProcess> watcher;

    // A child is waited for only if it exists and accepted the signal. The wait is capped at five
    // seconds, so a hung watcher cannot stall a test's teardown.
    ~State() {
        if (watcher && watcher->send_signal(SIGTERM)) {
            watcher->wait_for_exit(5s);
        }
    }
};

SniWatcher::SniWatcher(std::unique_ptr<State> state) : m_state(std::move(state)) {}
SniWatcher::SniWatcher(SniWatcher&& other) noexcept = default;
SniWatcher& SniWatcher::operator=(SniWatcher&& other) noexcept = default;
SniWatcher::~SniWatcher() = default;

Expected<SniWatcher, SniWatcherError> SniWatcher::start(std::chrono::milliseconds timeout) {
    auto bus = open_session_bus();
    if (!bus) {
        return make_unexpected(SniWatcherError{bus.error()});
    }
    auto state = std::make_unique<State>();
    state->bus = std::move(*bus);
    // Checked before the child starts: while another process holds the name, the loop below would
    // wait for a name that stays with that process.
    if (auto taken = owner_pid(state->bus.get(), kWatcherName)) {
        return make_unexpected(SniWatcherError{std::string(kWatcherName) + " is owned already, by process " +
                                               std::to_string(*taken)});
    }
    auto watcher = ChildProcess::start({"status-notifier-watcher"}, current_environment());
    if (!watcher) {
        return make_unexpected(
            SniWatcherError{"cannot start status-notifier-watcher: " + watcher.error().message});
    }
    state->watcher.emplace(std::move(*watcher));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The owner's pid is compared with the child's, not just checked for presence, so the name
    // must be held by this child. Polling runs every 50 ms, so a 2000 ms TIMEOUT gives about 40
    // checks. A child that exits fails the loop at once, with its stderr.
    while (owner_pid(state->bus.get(), kWatcherName) != state->watcher->pid()) {
        if (!state->watcher->is_running()) {
            return make_unexpected(
                SniWatcherError{"status-notifier-watcher ended at start:\n" + state->watcher->stderr_text()});
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_unexpected(SniWatcherError{"status-notifier-watcher did not own " +
                                                   std::string(kWatcherName) + " in time:\n" +
                                                   state->watcher->stderr_text()});
        }
        std::this_thread::sleep_for(50ms);
    }
    return SniWatcher(std::move(state));
}

Expected<std::vector<RegisteredItem>, SniWatcherError> SniWatcher::registered_items() {
    // Properties.Get returns the value boxed in a variant, hence the "(v)" reply type and the
    // unboxing below.
    auto answer = call(m_state->bus.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                       "Get", g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), "(v)");
    if (!answer) {
        return make_unexpected(SniWatcherError{answer.error()});
    }
    GVariant* boxed = nullptr;
    g_variant_get(answer->get(), "(v)", &boxed);
    VariantPtr value(boxed);
    // The "&s" format below needs a string array, so the type is checked before iterating.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
        return make_unexpected(SniWatcherError{std::string("RegisteredStatusNotifierItems is of type ") +
                                               g_variant_get_type_string(value.get())});
    }
    std::vector<RegisteredItem> items;
    GVariantIter iter;
    g_variant_iter_init(&iter, value.get());
    const gchar* entry = nullptr;
    // "&s" borrows each string from VALUE, so the entry is copied into RegisteredItem while VALUE
    // is still alive.
    while (g_variant_iter_next(&iter, "&s", &entry)) {
        RegisteredItem item{entry, std::nullopt};
        // An item registered by its bus name alone is listed as that name; one registered by its object path
        // is listed as the sender's unique name followed by the path.
        const auto name = item.entry.substr(0, item.entry.find('/'));
        item.owner_pid = owner_pid(m_state->bus.get(), name);
        items.push_back(std::move(item));
    }
    return items;
}

// Stdout comes first, then stderr, with no separator. This needs a SniWatcher that has not been
// moved from, since m_state is dereferenced.
std::string SniWatcher::log_text() const {
    return m_state->watcher->stdout_text() + m_state->watcher->stderr_text();
}

}  // namespace zelo::test
