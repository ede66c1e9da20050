// The notifications poller's memory: whose notifications it follows, which it has seen, since when it toasts,
// and the unread count. Plain value kept in AppState under its own lock.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace zelo::notify {

struct NotificationState {
    std::optional<std::string> owner;  // uid of the account the state belongs to
    std::set<std::string> seen;        // ids fetched for owner during this run
    double since = 0;                  // Unix seconds; only later notifications are toasted
    std::size_t unread = 0;            // unread notifications in the last accepted batch
};

}  // namespace zelo::notify
