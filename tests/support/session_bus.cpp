/*
 * Opens private session-bus connections and turns a GError into its message text for the test
 * helpers.
 */
#include "support/session_bus.hpp"

namespace zelo::test {

std::string take_error_text(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    // g_clear_error frees the error and accepts null, so callers may pass whatever a failed call
    // left.
    g_clear_error(&error);
    return text;
}

Expected<SessionBusConnection, std::string> open_session_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        return make_unexpected("no session bus: " + take_error_text(error));
    }
    // With these flags the connection authenticates and registers with the bus on its own instead
    // of sharing the process's connection, so closing it ends only what was set up on it.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) {
        return make_unexpected("cannot connect to the session bus: " + take_error_text(error));
    }
    return SessionBusConnection(connection);
}

}  // namespace zelo::test
