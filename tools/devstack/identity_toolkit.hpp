// The identity toolkit's sign-ins: with a password, POST /v1/accounts:signInWithPassword?key=K, and with an
// ID token of Google's stand-in, POST /v1/accounts:signInWithIdp?key=K. Routes are added by Devstack before
// its servers start; answers run on the server's threads.
#pragma once

#include "devstack/core.hpp"
#include "devstack/listener.hpp"

namespace zelo::devstack {

void add_identity_toolkit_routes(Listener& listener, Core& core);

// True for text the identity service would take as an email address: one "@" between a non-empty local part
// and a dot-separated domain, no white space or control characters.
bool is_plausible_email(std::string_view text);

}  // namespace zelo::devstack
