// The notifications poller, pass by pass, on the fake shell: the document database and the token service are
// a loopback test server, the clock is the test's, so passes run back to back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.hpp"
#include "account/endpoints.hpp"
#include "account/session_store.hpp"
#include "base/json.hpp"
#include "notify/poller.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_server.hpp"

namespace zelo::notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestServer;

constexpr std::uint64_t kStart = 1'800'000'000;
const std::string kApiKey = "AIzaTestKey_0123456789abcdefghijklmnopq";
const std::string kUid = "uid-1";
const std::string kQueryPath =
    "/v1/projects/zelo-test/databases/(default)/documents/notifications/uid-1:runQuery";
const std::string kTokenPath = "/v1/token";
const std::string kQueryBody =
    R"({"structuredQuery":{"from":[{"collectionId":"items"}],"limit":30,)"
    R"("orderBy":[{"direction":"DESCENDING","field":{"fieldPath":"createdAt"}}]}})";

std::string rfc3339(double unix_seconds) {
    const auto whole = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    const auto micros = static_cast<long>((unix_seconds - static_cast<double>(whole)) * 1e6 + 0.5);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06ldZ", micros);
    return std::string(text) + fraction;
}

// One query row as the database sends it.
struct Row {
    std::string id;
    std::string agent_name;
    std::string message;
    double created;
    std::string agent_id = "";
    bool read = false;

    json to_json() const {
        json fields = {{"agentName", {{"stringValue", agent_name}}},
                       {"agentId", {{"stringValue", agent_id}}},
                       {"message", {{"stringValue", message}}},
                       {"read", {{"booleanValue", read}}},
                       {"createdAt", {{"timestampValue", rfc3339(created)}}}};
        return {
            {"document",
             {{"name", "projects/zelo-test/databases/(default)/documents/notifications/uid-1/items/" + id},
              {"fields", fields}}},
            {"readTime", rfc3339(kStart)}};
    }
};

std::string answer(const std::vector<Row>& rows) {
    json array = json::array();
    for (const auto& row : rows) {
        array.push_back(row.to_json());
    }
    return write_json(array);
}

class Poller : public testing::Test {
  protected:
    void SetUp() override {
        m_account->client = test::make_client();
        m_account->credential = account::CredentialSlot{"Zelo for Windows", "session"};
        m_account->credential_store = &m_shell.store;
        test::register_endpoints(
            m_shell, account::ServiceEndpoints{m_server.url(""), m_server.url(""), "", "", kApiKey});
        shell::TrayDescription tray;
        tray.id = "zelo-tray";
        tray.tooltip = "Zelo";
        ASSERT_TRUE(m_shell.build_tray(tray));
    }

    PollerSetup setup() {
        return PollerSetup{*m_account,
                           m_notifications,
                           m_current_page,
                           DatabaseEndpoint{m_server.url(""), "zelo-test"},
                           UnreadTray{"zelo-tray", "Zelo"},
                           "main",
                           [this] { return m_now; },
                           {}};
    }

    void sign_in(std::string uid = kUid, std::uint64_t lifetime = 3600) {
        m_account->session.set(account::Session{uid, "ada@zelo.test", "id-1", "rt-1", m_now + lifetime});
    }

    void serve(const std::vector<Row>& rows) { m_server.on("POST", kQueryPath).reply(200, answer(rows)); }

    // One pass; what it wrote on standard error.
    std::string pass() {
        m_shell.calls.clear();
        testing::internal::CaptureStderr();
        poll_once(m_shell, setup());
        return testing::internal::GetCapturedStderr();
    }

    std::string tooltip() { return m_shell.trays.at("zelo-tray").tooltip; }
    std::vector<std::string> toast_titles() const {
        std::vector<std::string> titles;
        for (const auto& toast : m_shell.toasts) {
            titles.push_back(toast.title);
        }
        return titles;
    }
    std::size_t queries() const { return m_server.requests("POST", kQueryPath).size(); }
    NotificationState state() { return m_notifications.get(); }

    // The main window on a page, with the focus or without.
    void show_main_window(const std::string& url, bool focused, bool visible = true) {
        if (m_shell.window("main") == nullptr) {
            shell::WindowDescription description;
            description.label = "main";
            ASSERT_TRUE(m_shell.build_window(std::move(description)));
        }
        m_shell.window("main")->focused = focused;
        m_shell.window("main")->visible = visible;
        m_current_page.set(parse_url(url).value());
    }

    test::FakeShell m_shell;
    TestServer m_server;
    std::shared_ptr<account::AccountState> m_account = std::make_shared<account::AccountState>();
    Guarded<NotificationState> m_notifications;
    Guarded<std::optional<Url>> m_current_page;
    std::uint64_t m_now = kStart;
};

TEST_F(Poller, NobodySignedInResetsTheStateAndAsksNothing) {
    m_notifications.set(NotificationState{"uid-old", {"a", "b"}, 5.0, 2});
    m_shell.trays.at("zelo-tray").tooltip = "Zelo · 2 unread";

    EXPECT_EQ(pass(), "");
    EXPECT_EQ(state().owner, std::nullopt);
    EXPECT_TRUE(state().seen.empty());
    EXPECT_EQ(state().since, 0.0);
    EXPECT_EQ(state().unread, 0u);
    EXPECT_EQ(tooltip(), "Zelo");
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(Poller, CountsWhatWasThereAndToastsEachLaterNotificationOnce) {
    sign_in();
    serve({{"n2", "Scout", "older", kStart - 10},
           {"n1", "Scout", "oldest", kStart - 60},
           {"n0", "Scout", "read", kStart - 90, "", true}});
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(tooltip(), "Zelo · 2 unread");
    EXPECT_TRUE(m_shell.toasts.empty()) << "created before the poller saw the user";
    EXPECT_EQ(state().owner, kUid);
    EXPECT_EQ(state().since, static_cast<double>(kStart));

    const auto requests = m_server.requests("POST", kQueryPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer id-1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, kQueryBody);
    EXPECT_TRUE(m_server.requests("POST", kTokenPath).empty()) << "a fresh token is used as it is";

    m_now += 20;
    serve({{"n3", "<b>Builder</b> & co", "Deploy <i>done</i>", kStart + 0.5},
           {"n2", "Scout", "older", kStart - 10},
           {"n1", "Scout", "oldest", kStart - 60}});
    EXPECT_EQ(pass(), "");
    ASSERT_EQ(m_shell.toasts.size(), 1u);
    EXPECT_EQ(m_shell.toasts[0].title, "<b>Builder</b> & co");
    EXPECT_EQ(m_shell.toasts[0].body, "Deploy <i>done</i>");
    EXPECT_EQ(tooltip(), "Zelo · 3 unread");
    const auto tooltip_call =
        std::find(m_shell.calls.begin(), m_shell.calls.end(), "tooltip zelo-tray Zelo · 3 unread");
    const auto toast_call =
        std::find(m_shell.calls.begin(), m_shell.calls.end(), "toast <b>Builder</b> & co");
    EXPECT_LT(tooltip_call, toast_call) << "the count is shown before the toasts";

    m_now += 20;
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(m_shell.toasts.size(), 1u) << "a notification is toasted once";
    EXPECT_EQ(queries(), 3u);
}

TEST_F(Poller, ToastsNewestFirstWithTheRowsTitles) {
    sign_in();
    serve({});
    pass();
    serve({{"c", "", "third", kStart + 3},
           {"b", "Writer", "second", kStart + 2},
           {"a", "", "first", kStart + 1, "agent-7"}});
    pass();
    EXPECT_EQ(toast_titles(), (std::vector<std::string>{"Agent", "Writer", "agent-7"}));
}

TEST_F(Poller, SignOutAndAnotherUserStartAfresh) {
    sign_in();
    serve({{"n1", "Scout", "m", kStart - 5}});
    pass();
    EXPECT_EQ(tooltip(), "Zelo · 1 unread");

    m_account->session.set(std::nullopt);
    m_now += 20;
    pass();
    EXPECT_EQ(tooltip(), "Zelo");
    EXPECT_EQ(state().owner, std::nullopt);
    EXPECT_EQ(queries(), 1u);

    // The same user again: a new start time, so what arrived while signed out is not toasted.
    m_now += 20;
    sign_in();
    serve({{"n2", "Scout", "while away", kStart + 30}, {"n1", "Scout", "m", kStart - 5}});
    pass();
    EXPECT_TRUE(m_shell.toasts.empty());
    EXPECT_EQ(state().since, static_cast<double>(kStart + 40));
    EXPECT_EQ(tooltip(), "Zelo · 2 unread");
}

TEST_F(Poller, RefreshesANearlyExpiredSessionAndKeepsIt) {
    sign_in(kUid, 30);
    m_server.on("POST", kTokenPath)
        .reply(200, R"({"user_id":"uid-1","id_token":"id-2","refresh_token":"rt-2","expires_in":"3600"})");
    serve({});
    EXPECT_EQ(pass(), "");

    const auto query = m_server.requests("POST", kQueryPath);
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].header("Authorization"), "Bearer id-2");
    const auto session = account::current_session(*m_account);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id_token, "id-2");
    EXPECT_EQ(session->expires_at, m_now + 3600);
    ASSERT_TRUE(test::stored_session_text(m_shell));
    EXPECT_NE(test::stored_session_text(m_shell)->find("\"id-2\""), std::string::npos);
}

TEST_F(Poller, ARefreshDoesNotUndoASignOutOrASignInThatLandedWhileItWasOnItsWay) {
    struct Case {
        const char* name;
        std::optional<account::Session> meanwhile;
    };
    const std::vector<Case> cases = {
        {"signed out", std::nullopt},
        {"another account signed in",
         account::Session{"uid-2", "bo@zelo.test", "id-9", "rt-9", kStart + 3600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account::save_session(*m_account,
                              account::Session{kUid, "ada@zelo.test", "id-1", "rt-1", m_now + 30});
        m_server.on("POST", kTokenPath).reply_with([&](const test::RecordedRequest&) {
            account::save_session(*m_account, c.meanwhile);
            test::ScriptedReply reply;
            reply.body =
                R"({"user_id":"uid-1","id_token":"id-2","refresh_token":"rt-2","expires_in":"3600"})";
            return reply;
        });
        serve({{"n1", "Scout", "m", kStart + 1}});
        const auto asked = queries();

        EXPECT_EQ(pass(), "");
        EXPECT_EQ(account::current_session(*m_account), c.meanwhile);
        EXPECT_EQ(test::stored_session_text(m_shell),
                  c.meanwhile ? std::optional(account::write_stored_session(*c.meanwhile)) : std::nullopt);
        EXPECT_EQ(queries(), asked) << "no query with the stale account's token";
        EXPECT_TRUE(m_shell.toasts.empty());
    }
}

TEST_F(Poller, AFailedPassWritesItsLineAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"the token cannot be refreshed",
         [this] {
             sign_in(kUid, 30);
             m_server.on("POST", kTokenPath).reply(400, R"({"error":{"message":"TOKEN_EXPIRED"}})");
         },
         "[zelo] notifications: no token: Your session ended. Sign in again.\n"},
        {"the database refuses",
         [this] {
             m_server.on("POST", kQueryPath)
                 .reply(403, R"([{"error":{"code":403,"message":"Missing or insufficient permissions."}}])");
         },
         "[zelo] notifications: Missing or insufficient permissions.\n"},
        {"the database refuses without a message", [this] { m_server.on("POST", kQueryPath).reply(403, ""); },
         "[zelo] notifications: Firestore HTTP 403\n"},
        {"the connection breaks", [this] { m_server.on("POST", kQueryPath).close_without_reply(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_account->session.set(std::nullopt);
        pass();  // back to the initial state
        sign_in();
        serve({{"n1", "Scout", "m", kStart - 5}});
        pass();
        const auto before = state();
        ASSERT_EQ(tooltip(), "Zelo · 1 unread");

        c.arrange();
        m_now += 20;
        // What going on would change: a new unread notification.
        const auto asked = queries();
        const bool refresh_fails = m_account->session.get()->expires_at < m_now + 60;
        if (refresh_fails) {
            serve({{"n2", "Scout", "m", kStart + 5}, {"n1", "Scout", "m", kStart - 5}});
        }
        const auto written = pass();
        if (refresh_fails) {
            EXPECT_EQ(queries(), asked) << "no query without a fresh token";
        }
        if (c.line.empty()) {
            EXPECT_EQ(written.rfind("[zelo] notifications: ", 0), 0u) << written;
            EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
        } else {
            EXPECT_EQ(written, c.line);
        }
        EXPECT_EQ(tooltip(), "Zelo · 1 unread");
        EXPECT_EQ(state().seen, before.seen);
        EXPECT_EQ(state().unread, before.unread);
        EXPECT_TRUE(account::current_session(*m_account)) << "the poller never signs the user out";
        m_now += 20;
        m_server.on("POST", kTokenPath).reply(404);
    }
}

TEST_F(Poller, AnAnswerThatIsNoArrayEmptiesTheCountSilently) {
    sign_in();
    serve({{"n1", "Scout", "m", kStart - 5}});
    pass();
    m_server.on("POST", kQueryPath).reply(200, R"({"unexpected":true})");
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(tooltip(), "Zelo");
    EXPECT_EQ(state().owner, kUid);
    EXPECT_EQ(state().seen.count("n1"), 1u);
}

TEST_F(Poller, TheServiceOutOfReachIsReportedAsOffline) {
    sign_in();
    auto offline = setup();
    offline.database.origin = test::unreachable_origin();
    testing::internal::CaptureStderr();
    poll_once(m_shell, offline);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zelo] notifications: You're offline, or Zelo can't reach the sign-in service.\n");
    EXPECT_EQ(state().owner, kUid) << "the user was adopted before the query";
}

TEST_F(Poller, AnAnswerForAnAccountNoLongerSignedInIsDropped) {
    struct Case {
        const char* name;
        std::optional<account::Session> meanwhile;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"signed out", std::nullopt, false},
        {"another user", account::Session{"uid-2", "bo@zelo.test", "id-9", "rt-9", kStart + 3600}, false},
        {"the same user, refreshed", account::Session{kUid, "ada@zelo.test", "id-3", "rt-3", kStart + 7200},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_account->session.set(std::nullopt);
        pass();
        sign_in();
        serve({});
        pass();
        m_server.on("POST", kQueryPath).reply_with([&](const test::RecordedRequest&) {
            m_account->session.set(c.meanwhile);
            test::ScriptedReply reply;
            reply.body = answer({{"n9", "Scout", "late", kStart + 1}});
            return reply;
        });
        m_shell.toasts.clear();
        EXPECT_EQ(pass(), "");
        EXPECT_EQ(m_shell.toasts.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(state().seen.count("n9"), c.kept ? 1u : 0u);
        EXPECT_EQ(tooltip(), c.kept ? "Zelo · 1 unread" : "Zelo");
    }
}

TEST_F(Poller, TheAgentOnScreenIsNotToasted) {
    sign_in();
    serve({});
    pass();

    show_main_window("https://app.zelo.test/agents/abc?session=agent%3Aabc", true);
    serve({{"n1", "Abc", "on screen", kStart + 1, "abc"},
           {"n2", "Abcd", "other agent", kStart + 1, "abcd"},
           {"n3", "", "no agent", kStart + 1, ""}});
    pass();
    EXPECT_EQ(toast_titles(), (std::vector<std::string>{"Abcd", "Agent"}));

    // Seen while suppressed: not toasted later either. A new one of that agent is toasted once the window is
    // not looked at, whether hidden, unfocused or gone.
    struct Case {
        const char* name;
        bool focused;
        bool visible;
    };
    const std::vector<Case> cases = {{"unfocused", false, true}, {"hidden", true, false}};
    int next = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_shell.toasts.clear();
        show_main_window("https://app.zelo.test/agents/abc?session=agent:abc", c.focused, c.visible);
        const std::string id = "n" + std::to_string(next++);
        serve({{id, "Abc", "new", kStart + 2, "abc"}, {"n1", "Abc", "on screen", kStart + 1, "abc"}});
        pass();
        EXPECT_EQ(toast_titles(), (std::vector<std::string>{"Abc"}));
    }

    // Whether it is visible is asked only of a focused window.
    m_shell.toasts.clear();
    show_main_window("https://app.zelo.test/agents/abc?session=agent:abc", false, true);
    serve({{"n15", "Abc", "new", kStart + 3, "abc"}});
    pass();
    EXPECT_EQ(std::count_if(m_shell.calls.begin(), m_shell.calls.end(),
                            [](const std::string& call) { return call.starts_with("is_visible"); }),
              0);
    EXPECT_EQ(toast_titles(), (std::vector<std::string>{"Abc"}));

    m_shell.toasts.clear();
    show_main_window("https://app.zelo.test/agents/abc?session=agent:abc", true, true);
    m_shell.failing_operations = {"is_focused"};
    serve({{"n20", "Abc", "new", kStart + 3, "abc"}});
    pass();
    EXPECT_EQ(toast_titles(), (std::vector<std::string>{"Abc"})) << "a failed query counts as not on screen";

    m_shell.toasts.clear();
    m_shell.failing_operations.clear();
    ASSERT_TRUE(m_shell.destroy_window(*m_shell.find_window("main")));
    serve({{"n21", "Abc", "new", kStart + 4, "abc"}});
    pass();
    EXPECT_EQ(toast_titles(), (std::vector<std::string>{"Abc"})) << "no main window is not on screen";
}

TEST_F(Poller, AToastThatCannotBeShownIsReportedAndNotRetried) {
    sign_in();
    serve({});
    pass();
    m_shell.failing_operations = {"show_toast"};
    serve({{"n2", "Two", "m", kStart + 2}, {"n1", "One", "m", kStart + 1}});
    EXPECT_EQ(pass(),
              "[zelo] toast: the notification service refused the toast\n"
              "[zelo] toast: the notification service refused the toast\n");
    EXPECT_EQ(tooltip(), "Zelo · 2 unread");

    m_shell.failing_operations.clear();
    pass();
    EXPECT_TRUE(m_shell.toasts.empty());
}

TEST_F(Poller, EachPassIsFollowedByTheTwentySecondPause) {
    sign_in();
    m_server.on("POST", kQueryPath).reply(500).reply(200, answer({}));
    std::vector<std::chrono::seconds> pauses;
    auto looping = setup();
    looping.pause = [&](std::chrono::seconds length) {
        pauses.push_back(length);
        return pauses.size() < 3;
    };
    testing::internal::CaptureStderr();
    poll_notifications(m_shell, looping);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(queries(), 3u) << "a failed pass is retried by the next one";
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>(3, 20s)));
}

}  // namespace
}  // namespace zelo::notify
