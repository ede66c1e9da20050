// The secure-token service's refresh, POST /v1/token?key=K with grant_type=refresh_token. Routes are added by
// Devstack before its servers start; answers run on the server's threads.
#pragma once

#include "devstack/core.hpp"
#include "devstack/listener.hpp"

namespace zelo::devstack {

void add_secure_token_routes(Listener& listener, Core& core);

}  // namespace zelo::devstack
