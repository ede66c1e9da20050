// The document database stand-in: POST
// /v1/projects/{project}/databases/(default)/documents/notifications/{uid} :runQuery over the notifications
// store, with the real REST API's row shapes, its authentication and security-rule refusals (the user may
// read only their own notifications) and its error bodies. Only what the program's query uses is understood:
// one collection, an order on createdAt and a limit. Routes are added by Devstack before its servers start;
// answers run on the server's threads.
#pragma once

#include "devstack/core.hpp"
#include "devstack/listener.hpp"

namespace zelo::devstack {

void add_database_routes(Listener& listener, Core& core);

}  // namespace zelo::devstack
