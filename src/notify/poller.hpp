// The notifications poller: a task for the life of the process that, every 20 seconds, fetches the signed-in
// user's newest notifications, keeps the unread count in the tray and toasts the new ones. Runs on its own
// worker thread; it reaches the shared state only through the references in PollerSetup, each under its lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "account/account_state.hpp"
#include "account/identity_client.hpp"
#include "base/guarded.hpp"
#include "base/url.hpp"
#include "notify/notification_state.hpp"
#include "notify/notifications_query.hpp"
#include "notify/unread_tray.hpp"
#include "shell/shell.hpp"

namespace zelo::notify {

// The pause after every pass, whatever its outcome.
inline constexpr std::chrono::seconds kPollPause{20};

// Waits between passes; answers whether to go on (the program's always does, a test's may stop).
using Pause = std::function<bool(std::chrono::seconds)>;

// What the poller needs of the program. The referenced state outlives the task.
struct PollerSetup {
    account::AccountState& account;  // session, HTTP client, secret store
    Guarded<NotificationState>& notifications;
    Guarded<std::optional<Url>>& current_page;
    DatabaseEndpoint database;
    UnreadTray tray;
    std::string main_window_label;
    account::UnixClock clock = account::now_unix_secs;
    Pause pause;  // unset: sleeps and goes on
};

// One pass.
void poll_once(shell::Shell& shell, const PollerSetup& setup);
// Passes, each followed by the pause, for as long as the pause says so.
void poll_notifications(shell::Shell& shell, const PollerSetup& setup);

}  // namespace zelo::notify
