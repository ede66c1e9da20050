// Private connections to the test desktop's session bus, for the helpers that talk to its daemons (the
// notification daemon, the keyring). Any thread.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "base/expected.hpp"

namespace zelo::test {

struct SessionBusCloser {
    void operator()(GDBusConnection* connection) const {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};
// A connection of its own, closed when dropped: what a helper sets up on it (a monitor, a Secret Service
// session) lives exactly as long.
using SessionBusConnection = std::unique_ptr<GDBusConnection, SessionBusCloser>;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The error's message, freeing the error; "unknown error" for none.
std::string take_error_text(GError* error);

// A new connection to $DBUS_SESSION_BUS_ADDRESS, or what stood in the way.
Expected<SessionBusConnection, std::string> open_session_bus();

}  // namespace zelo::test
