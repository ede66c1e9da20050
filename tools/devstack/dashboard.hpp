// The dashboard web app: its page on every path outside /api/ and /_devstack/, its files for download
// (GET /files/NAME, see dashboard_files.hpp), the sign-in link exchange (POST /api/exchange), the session check (GET /api/me) and the notifications button's POST
// /api/notifications (the page's own origin and a session only; 200 {"id"}, 401 without a session, 403 from
// anywhere else). Routes are added by Devstack before its servers
// start, after every other route of the same server (the page answers any path); answers run on the
// server's threads.
#pragma once

#include "devstack/core.hpp"
#include "devstack/listener.hpp"

namespace zelo::devstack {

inline constexpr const char* kSessionCookie = "devstack_session";
// The query parameter of the one-time sign-in token in a dashboard link.
inline constexpr const char* kAuthTokenParam = "zelo_auth_token";

// What the notifications button adds.
inline constexpr const char* kDemoNotificationAgentId = "demo-agent";
inline constexpr const char* kDemoNotificationAgentName = "Demo agent";
inline constexpr const char* kDemoNotificationMessage = "Your agent finished a task.";

void add_dashboard_routes(Listener& listener, Core& core);

}  // namespace zelo::devstack
