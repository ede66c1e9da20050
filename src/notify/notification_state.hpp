// The notifications poller's memory (whose notifications it follows, which it has seen, since when it
// toasts, the unread count), the three ways it changes, and the test that picks the notifications a pass
// toasts. Plain values and pure functions; the state lives in AppState under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "notify/notification_rows.hpp"

namespace zelo::notify {

struct NotificationState {
    std::optional<std::string> owner;      // uid of the account the state belongs to
    std::unordered_set<std::string> seen;  // ids fetched for owner during this run; never pruned
    double since = 0;                      // Unix seconds; only notifications created later are toasted
    std::size_t unread = 0;                // unread notifications in the last accepted batch
};

// What decides whether one notification is toasted, gathered once per pass.
struct NotifyFilter {
    const std::unordered_set<std::string>& seen;
    double since = 0;
    // The main window exists, has the focus and is visible.
    bool on_screen = false;
    // The agent whose page the latest navigation showed.
    std::optional<std::string> agent;
};

// Unread, not seen, created strictly after `since`, and not about the agent on screen while the main window
// is.
bool should_notify(const NotifyFilter& filter, const NotificationItem& item);

// Nobody is signed in: back to the initial state.
void reset_state(NotificationState& state);
// A pass found `uid` signed in: unless the state already follows that account, it starts following it
// afresh, toasting only what is created after `now`.
void adopt_owner(NotificationState& state, const std::string& uid, std::uint64_t now);
// Records a fetched batch (newest first): every id becomes seen and the unread count is the batch's. Returns
// the items to toast, chosen with the state as it stood before, in batch order.
std::vector<NotificationItem> accept_batch(NotificationState& state,
                                           const std::vector<NotificationItem>& batch, bool on_screen,
                                           const std::optional<std::string>& agent);

}  // namespace zelo::notify
