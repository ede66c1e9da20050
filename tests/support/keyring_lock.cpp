/*
 * Locks and unlocks the session's default Secret Service collection over D-Bus for tests, and
 * starts gcr's system prompter. Each public entry point opens its own session-bus connection and
 * resolves the "default" alias to a collection path. It then calls Lock, or gnome-keyring's
 * master-password unlock with $ZELO_TEST_KEYRING_PASSWORD, and rereads the collection's Locked
 * property to confirm the change. LockedKeyring keeps only the object path and reconnects to
 * unlock, so it does not depend on the connection that locked it.
 */
#include "support/keyring_lock.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "support/session_bus.hpp"

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kPrompterName = "org.gnome.keyring.SystemPrompter";
// Each blocking call waits at most 10 s, so a hung daemon fails the test instead of stalling it.
constexpr int kCallTimeoutMs = 10000;

// A connection of its own: a Secret Service session lives as long as the connection that opened it.
using Connection = SessionBusConnection;
using Variant = VariantPtr;

Expected<Connection, KeyringError> connect_to_session_bus() {
    auto connection = open_session_bus();
    if (!connection) {
        return make_unexpected(KeyringError{connection.error()});
    }
    return std::move(*connection);
}

// Calls METHOD of INTERFACE at PATH on the keyring daemon (or DESTINATION); the answer, of type REPLY.
Expected<Variant, KeyringError> call(GDBusConnection* bus, const char* path, const char* interface,
                                     const char* method, GVariant* arguments, const char* reply,
                                     const char* destination = kSecrets) {
    GError* error = nullptr;
    // Passing the reply type makes an answer of any other type fail, so callers can unpack it with
    // a fixed format.
    GVariant* answer = g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments,
                                                   G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE,
                                                   kCallTimeoutMs, nullptr, &error);
    if (answer == nullptr) {
        return make_unexpected(KeyringError{std::string(method) + " failed: " + take_error_text(error)});
    }
    return Variant(answer);
}

// The object path of the collection behind the "default" alias.
Expected<std::string, KeyringError> default_collection(GDBusConnection* bus) {
    auto answer = call(bus, kSecretsPath, kService, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!answer) {
        return make_unexpected(answer.error());
    }
    const gchar* path = nullptr;
    g_variant_get(answer->get(), "(&o)", &path);
    // ReadAlias answers the path "/" when the alias names no collection.
    if (g_strcmp0(path, "/") == 0) {
        return make_unexpected(KeyringError{"the session has no default keyring"});
    }
    return std::string(path);
}

Expected<bool, KeyringError> collection_locked(GDBusConnection* bus, const std::string& collection) {
    auto answer = call(bus, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (!answer) {
        return make_unexpected(answer.error());
    }
    GVariant* value = nullptr;
    // The property value arrives boxed in a variant; it is owned at once so it is released on
    // every return.
    g_variant_get(answer->get(), "(v)", &value);
    Variant owned(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        return make_unexpected(KeyringError{"the keyring's Locked property is not a boolean"});
    }
    return g_variant_get_boolean(value) != FALSE;
}

Expected<void, KeyringError> unlock_collection(GDBusConnection* bus, const std::string& collection) {
    const char* password = std::getenv("ZELO_TEST_KEYRING_PASSWORD");
    if (password == nullptr) {
        return make_unexpected(
            KeyringError{"ZELO_TEST_KEYRING_PASSWORD is not set (tests/gui/session.sh sets it)"});
    }
    // The password travels as a secret in a "plain" session, which lives as long as this connection.
    auto session = call(bus, kSecretsPath, kService, "OpenSession",
                        g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!session) {
        return make_unexpected(session.error());
    }
    GVariant* output = nullptr;
    const gchar* session_path = nullptr;
    g_variant_get(session->get(), "(v&o)", &output, &session_path);
    // The algorithm output is not used for "plain". session_path points into the answer, which
    // lives until the function returns.
    g_variant_unref(output);
    // A secret is (session, parameters, value, content type): empty parameters for a plain
    // session, and the password's bytes without a terminating zero.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::char_traits<char>::length(password), 1),
        "text/plain");
    auto unlocked =
        call(bus, kSecretsPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret), "()");
    if (!unlocked) {
        return make_unexpected(unlocked.error());
    }
    // The unlock's empty reply is not taken on its own; Locked is read again, and a keyring that
    // is still locked is an error.
    auto locked = collection_locked(bus, collection);
    if (!locked) {
        return make_unexpected(locked.error());
    }
    if (*locked) {
        return make_unexpected(KeyringError{"the keyring is still locked after unlocking it"});
    }
    return {};
}

// The session bus and the path of the default keyring on it.
struct DefaultKeyring {
    Connection bus;
    std::string collection;
};

Expected<DefaultKeyring, KeyringError> find_default_keyring() {
    auto bus = connect_to_session_bus();
    if (!bus) {
        return make_unexpected(bus.error());
    }
    auto collection = default_collection(bus->get());
    if (!collection) {
        return make_unexpected(collection.error());
    }
    return DefaultKeyring{std::move(*bus), std::move(*collection)};
}

}  // namespace

Expected<bool, KeyringError> default_keyring_locked() {
    auto keyring = find_default_keyring();
    if (!keyring) {
        return make_unexpected(keyring.error());
    }
    return collection_locked(keyring->bus.get(), keyring->collection);
}

Expected<LockedKeyring, KeyringError> LockedKeyring::lock() {
    auto keyring = find_default_keyring();
    if (!keyring) {
        return make_unexpected(keyring.error());
    }
    GDBusConnection* bus = keyring->bus.get();
    const std::string& collection = keyring->collection;
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", collection.c_str());
    // The (aoo) reply, which lists what was locked and a prompt path, is not read; the Locked
    // property is checked instead.
    auto answer = call(bus, kSecretsPath, kService, "Lock", g_variant_new("(ao)", &paths), "(aoo)");
    if (!answer) {
        return make_unexpected(answer.error());
    }
    // The guard exists before the check, so if the keyring is not locked or the check fails, its
    // destructor still tries to unlock on return.
    LockedKeyring locked(collection);
    auto now = collection_locked(bus, collection);
    if (!now || !*now) {
        return make_unexpected(now ? KeyringError{"the keyring is not locked after locking it"}
                                   : now.error());
    }
    return locked;
}

LockedKeyring::LockedKeyring(LockedKeyring&& other) noexcept
    : m_collection(std::exchange(other.m_collection, {})) {}

LockedKeyring::~LockedKeyring() {
    // An empty path means unlock() already succeeded or the object was moved from.
    if (m_collection.empty()) {
        return;
    }
    if (auto unlocked = unlock(); !unlocked) {
        // A destructor cannot return the error, so it is only printed; later tests may then find
        // the keyring locked.
        std::fprintf(stderr, "could not unlock the test session's keyring again: %s\n",
                     unlocked.error().message.c_str());
    }
}

Expected<void, KeyringError> LockedKeyring::unlock() {
    // A fresh connection, since the one lock() used was closed when lock() returned.
    auto bus = connect_to_session_bus();
    if (!bus) {
        return make_unexpected(bus.error());
    }
    auto unlocked = unlock_collection(bus->get(), m_collection);
    if (unlocked) {
        // The path is cleared only on success, so the destructor retries after a failed unlock().
        m_collection.clear();
    }
    return unlocked;
}

Expected<ChildProcess, KeyringError> start_system_prompter(const Environment& environment) {
    // Connecting first reports a missing session bus before any prompter process is started.
    auto bus = connect_to_session_bus();
    if (!bus) {
        return make_unexpected(bus.error());
    }
    auto prompter = ChildProcess::start({"/usr/libexec/gcr-prompter"}, environment);
    if (!prompter) {
        return make_unexpected(KeyringError{"cannot start gcr-prompter: " + prompter.error().message});
    }
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (true) {
        // NameHasOwner is answered by the bus driver, so this call goes to org.freedesktop.DBus
        // and not to the keyring daemon.
        auto answer = call(bus->get(), "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", kPrompterName), "(b)", "org.freedesktop.DBus");
        if (!answer) {
            return make_unexpected(answer.error());
        }
        gboolean owned = FALSE;
        g_variant_get(answer->get(), "(b)", &owned);
        if (owned) {
            return std::move(*prompter);
        }
        // A prompter that exits early is reported at once with its standard error, not waited on
        // until the deadline.
        if (!prompter->is_running()) {
            return make_unexpected(KeyringError{"gcr-prompter ended before it owned " +
                                                std::string(kPrompterName) + ":\n" +
                                                prompter->stderr_text()});
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_unexpected(KeyringError{"gcr-prompter did not own " + std::string(kPrompterName) +
                                                " within 15 s:\n" + prompter->stderr_text()});
        }
        // Checking every 50 ms allows about 300 checks within the 15 s limit.
        std::this_thread::sleep_for(50ms);
    }
}

std::vector<std::string> prompts_shown(X11Probe& probe, const ChildProcess& prompter) {
    std::vector<std::string> titles;
    for (auto window : probe.top_level_windows()) {
        // Only viewable top-level windows of the prompter's own process count.
        if (probe.window_pid(window) == prompter.pid() && probe.is_viewable(window)) {
            // An unnamed window is listed as "(untitled)" so that it still counts as a prompt.
            titles.push_back(probe.window_name(window).value_or("(untitled)"));
        }
    }
    return titles;
}

}  // namespace zelo::test
