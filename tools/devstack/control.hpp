// Scripting and inspection over HTTP, under /_devstack/ on the dashboard's server, for tests that run the
// devstack as a separate program. Loopback peers only, and only requests whose Host is 127.0.0.1:PORT or
// localhost:PORT of the dashboard's server (else 403); POSTs must be application/json (else 415). Routes are
// added by Devstack before its servers start (before the dashboard's page, which answers any path); answers
// run on the server's threads.
#pragma once

#include "devstack/core.hpp"
#include "devstack/listener.hpp"
#include "devstack/update_server.hpp"

namespace zelo::devstack {

// GET  /_devstack/exchanges                  -> [{token, uid, email, accepted}]
// GET  /_devstack/requests?route=R           -> [{route, query, authorization, content_type, body}]
//                                               (every route when R is absent)
// POST /_devstack/fail-next                  {route, status?, body?, content_type?, delay_ms?,
//                                             close_without_reply?, hang_up_after_bytes?}
// POST /_devstack/accounts                   {uid?, email, password, disabled?} -> {uid}
// POST /_devstack/notifications              {uid, id?, agent_id?, agent_name?, project_slug?, message?,
// read?,
//                                             created_at?} -> {id}; created_at as 2026-12-14T03:04:05.123456Z
//                                             (absent: now; null: the document has no createdAt)
// POST /_devstack/token-lifetime             {seconds}
// POST /_devstack/delay                      {route, delay_ms}
// POST /_devstack/enumeration-protection     {enabled}
// POST /_devstack/advance-clock              {seconds}
// POST /_devstack/update-release             {version, notes?, pub_date?, package_path?, platform?,
//                                             signing?, package_missing?}; signing is "prehashed" (the
//                                             default), "legacy", "other-key" or "tampered"; no package_path:
//                                             the manifest names no package
// A malformed request gets 400 {"error": why}; a route name must be one of those in devstack.hpp.
void add_control_routes(Listener& listener, Core& core, UpdateReleases& releases);

}  // namespace zelo::devstack
