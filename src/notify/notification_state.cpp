#include "notify/notification_state.hpp"

namespace zelo::notify {

bool should_notify(const NotifyFilter& filter, const NotificationItem& item) {
    if (item.read || filter.seen.count(item.id) != 0 || !item.created_at ||
        *item.created_at <= filter.since) {
        return false;
    }
    // The user is looking at that agent's page already.
    const bool suppressed =
        filter.on_screen && !item.agent_id.empty() && filter.agent && *filter.agent == item.agent_id;
    return !suppressed;
}

void reset_state(NotificationState& state) {
    state = NotificationState{};
}

void adopt_owner(NotificationState& state, const std::string& uid, std::uint64_t now) {
    if (state.owner == uid) {
        return;
    }
    state.seen.clear();
    state.since = static_cast<double>(now);
    state.unread = 0;
    state.owner = uid;
}

std::vector<NotificationItem> accept_batch(NotificationState& state,
                                           const std::vector<NotificationItem>& batch, bool on_screen,
                                           const std::optional<std::string>& agent) {
    std::vector<NotificationItem> selected;
    {
        const NotifyFilter filter{state.seen, state.since, on_screen, agent};
        for (const auto& item : batch) {
            if (should_notify(filter, item)) {
                selected.push_back(item);
            }
        }
    }
    std::size_t unread = 0;
    for (const auto& item : batch) {
        state.seen.insert(item.id);
        unread += item.read ? 0 : 1;
    }
    state.unread = unread;
    return selected;
}

}  // namespace zelo::notify
