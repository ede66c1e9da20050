// Google's stand-in on a listener of its own: the authorization endpoint with its account chooser
// (GET /o/oauth2/v2/auth, POST /o/oauth2/v2/auth/choose) and the token endpoint (POST /token), for the OAuth
// clients it is given, which must outlive the listener. Routes are added by Devstack before its servers
// start; answers run on the server's threads.
#pragma once

#include "devstack/core.hpp"
#include "devstack/listener.hpp"

namespace zelo::devstack {

void add_google_authorization_routes(Listener& listener, Core& core, const GoogleClients& clients);
void add_google_token_route(Listener& listener, Core& core, const GoogleClients& clients);

}  // namespace zelo::devstack
