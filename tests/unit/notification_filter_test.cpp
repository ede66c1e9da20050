// Which notifications a pass toasts, the agent a page shows, and how the poller's memory changes: tables over
// the pure functions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "notify/notification_state.hpp"
#include "notify/notifications_query.hpp"

namespace zelo::notify {
namespace {

// The adopting time, in seconds, that creation times are compared against; cases are written as
// offsets from it, so each one falls before, on or after it.
constexpr double kSince = 1'700'000'000;

// Only the id, creation time, agent and read flag vary between cases; the title copies the agent
// id, or is "Agent" when there is none, and every other field keeps its default.
NotificationItem item(std::string id, std::optional<double> created_at, std::string agent_id = "",
                      bool read = false) {
    NotificationItem made;
    made.id = std::move(id);
    made.agent_id = std::move(agent_id);
    made.title = made.agent_id.empty() ? "Agent" : made.agent_id;
    made.read = read;
    made.created_at = created_at;
    return made;
}

// Taken together the cases require all of the following for a toast: unread, not in seen, a
// creation time strictly after since (kSince itself fails, kSince + 0.25 passes), and no on-screen
// page of the same agent. The agent comparison is by whole string, so "ab" or "abcd" against "abc"
// still toasts.
TEST(NotificationFilter, ToastsOnlyNewUnreadNotificationsAboutAnotherAgentThanTheOneOnScreen) {
    const std::unordered_set<std::string> seen{"old"};
    struct Case {
        const char* name;
        NotificationItem item;
        bool on_screen;
        std::optional<std::string> agent;
        bool toasted;
    };
    const std::vector<Case> cases = {
        {"new and unread", item("n1", kSince + 5), false, std::nullopt, true},
        {"read", item("n1", kSince + 5, "", true), false, std::nullopt, false},
        {"seen before", item("old", kSince + 5), false, std::nullopt, false},
        {"no creation time", item("n1", std::nullopt), false, std::nullopt, false},
        {"created in the adopting second", item("n1", kSince), false, std::nullopt, false},
        {"a fraction after the adopting second", item("n1", kSince + 0.25), false, std::nullopt, true},
        {"created before", item("n1", kSince - 60), false, std::nullopt, false},
        {"its agent on screen", item("n1", kSince + 5, "abc"), true, "abc", false},
        {"another agent on screen", item("n1", kSince + 5, "abcd"), true, "abc", true},
        {"an agent that is a prefix of it", item("n1", kSince + 5, "ab"), true, "abc", true},
        {"no agent of its own", item("n1", kSince + 5, ""), true, "abc", true},
        {"its agent, window not on screen", item("n1", kSince + 5, "abc"), false, "abc", true},
        {"on screen, no agent page", item("n1", kSince + 5, "abc"), true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filter's fields are, in order: the seen ids, the adopting time, whether the window
        // is on screen, and the agent its page shows.
        const NotifyFilter filter{seen, kSince, c.on_screen, c.agent};
        EXPECT_EQ(should_notify(filter, c.item), c.toasted);
    }
}

// Only the first "session" pair counts, and it is read after decoding. Its value must start with
// lower-case "agent:". When more colons follow, the part after the last one is dropped:
// "agent:a:b:c" gives "a:b". An empty remainder gives nothing, and so does "agent::x".
TEST(AgentOnScreen, ReadsTheFirstSessionPairOfThePage) {
    struct Case {
        const char* url;
        std::optional<std::string> agent;
    };
    const std::vector<Case> cases = {
        {"https://app.zelo.test/agents?session=agent:abc", "abc"},
        {"https://app.zelo.test/agents?session=agent%3Aabc", "abc"},
        {"https://app.zelo.test/agents?x=1&session=agent:my+agent", "my agent"},
        {"https://app.zelo.test/agents?session=agent:abc:xyz", "abc"},
        {"https://app.zelo.test/agents?session=agent:a:b:c", "a:b"},
        {"https://app.zelo.test/agents?session=agent:abc&session=agent:other", "abc"},
        {"https://app.zelo.test/agents?session=other&session=agent:abc", std::nullopt},
        {"https://app.zelo.test/agents?session=agent:", std::nullopt},
        {"https://app.zelo.test/agents?session=agent::x", std::nullopt},
        {"https://app.zelo.test/agents?session=Agent:abc", std::nullopt},
        {"https://app.zelo.test/agents?session=agent", std::nullopt},
        {"https://app.zelo.test/agents?sessions=agent:abc", std::nullopt},
        {"https://app.zelo.test/agents#session=agent:abc", std::nullopt},
        {"https://app.zelo.test/agents", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = parse_url(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(agent_on_screen(*url), c.agent);
    }
    // No recorded page means no agent, and so no suppression.
    EXPECT_EQ(agent_on_screen(std::nullopt), std::nullopt) << "no page recorded yet";
}

// Every item of a batch goes into seen, toasted or not, and unread counts the unread items of that
// batch only. Trace of the second pass: c at 1500 is new and after 1000, so it is toasted; a was
// seen; unread is 2, counting c and a.
TEST(NotificationState, FollowsTheSignedInUser) {
    NotificationState state;
    adopt_owner(state, "uid-1", 1000);
    EXPECT_EQ(state.owner, "uid-1");
    EXPECT_EQ(state.since, 1000.0);

    // Already there before the first pass: counted, never toasted.
    auto toasted = accept_batch(state, {item("a", 990.0), item("b", 995.0, "", true)}, false, std::nullopt);
    EXPECT_TRUE(toasted.empty());
    EXPECT_EQ(state.unread, 1u);

    // The same user on a later pass keeps what it has seen and when it started.
    adopt_owner(state, "uid-1", 2000);
    EXPECT_EQ(state.since, 1000.0);
    toasted = accept_batch(state, {item("c", 1500.0), item("a", 990.0)}, false, std::nullopt);
    ASSERT_EQ(toasted.size(), 1u);
    EXPECT_EQ(toasted[0].id, "c");
    EXPECT_EQ(state.unread, 2u);
    EXPECT_EQ(state.seen, (std::unordered_set<std::string>{"a", "b", "c"}));

    // Seen once, never again; and one suppressed while its agent was on screen stays unsaid.
    toasted = accept_batch(state, {item("d", 1600.0, "abc"), item("c", 1500.0)}, true, "abc");
    EXPECT_TRUE(toasted.empty());
    toasted = accept_batch(state, {item("d", 1600.0, "abc")}, false, std::nullopt);
    EXPECT_TRUE(toasted.empty()) << "suppressed once, never toasted later";
    EXPECT_EQ(state.unread, 1u) << "the count is the latest batch's";

    // Another account starts afresh at the time it is seen.
    adopt_owner(state, "uid-2", 3000);
    EXPECT_EQ(state.owner, "uid-2");
    EXPECT_EQ(state.since, 3000.0);
    EXPECT_TRUE(state.seen.empty());
    EXPECT_EQ(state.unread, 0u);

    // Unlike a new owner, which sets since to the time it is seen, a reset leaves no owner and a
    // since of zero.
    reset_state(state);
    EXPECT_EQ(state.owner, std::nullopt);
    EXPECT_EQ(state.since, 0.0);
    EXPECT_TRUE(state.seen.empty());
}

// Toasts keep the batch's order, not creation order; b is left out only because it is read, and {}
// is an empty agent.
TEST(NotificationState, ToastsTheSelectedInTheBatchOrder) {
    NotificationState state;
    adopt_owner(state, "uid-1", 1000);
    auto toasted =
        accept_batch(state, {item("c", 1003.0), item("b", 1002.0, "", true), item("a", 1001.0)}, false, {});
    ASSERT_EQ(toasted.size(), 2u);
    EXPECT_EQ(toasted[0].id, "c");
    EXPECT_EQ(toasted[1].id, "a");
}

}  // namespace
}  // namespace zelo::notify
