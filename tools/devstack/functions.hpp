// The token-minting cloud function, POST /mintWebSSOToken in the callable-function protocol: a signed-in
// user's ID token in, a single-use custom token for the dashboard out. Routes are added by Devstack before
// its servers start; answers run on the server's threads.
#pragma once

#include "devstack/core.hpp"
#include "devstack/listener.hpp"

namespace zelo::devstack {

void add_functions_routes(Listener& listener, Core& core);

}  // namespace zelo::devstack
