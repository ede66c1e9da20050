// Single sign-on: the pure parts (mint answer, dashboard URL, token pair) by tables, and open_dashboard on
// the fake shell with the registered state and the services on a loopback test server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/endpoints.hpp"
#include "account/identity_client.hpp"
#include "account/session_store.hpp"
#include "account/single_sign_on.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/main_window.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_server.hpp"

namespace zelo::account {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::make_client;
using test::TestServer;
using test::unreachable_origin;

const std::string kDashboard = "https://dash.zelo.test";
const std::string kApiKey = "AIzaTestKey_0123456789abcdefghijklmnopq";
const std::string kIdToken = "id-secret-1";
const std::string kRefreshToken = "rt-secret-1";
const std::string kCustomToken = "ct-secret-1";
const std::string kGoodMint = R"({"result":{"customToken":"ct-secret-1"}})";
const std::string kMintRoute = "/mintWebSSOToken";
const std::string kStoredSlot = "Zelo for Windows/session";

std::string describe(const Expected<std::string, AuthError>& result) {
    return result ? "token " + *result : describe(result.error());
}

Url url(std::string_view text) {
    auto parsed = parse_url(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : *parse_url("about:blank");
}

// --- the mint answer
// ------------------------------------------------------------------------------------------

struct MintCase {
    const char* name;
    int status;
    std::string body;
    Expected<std::string, AuthError> expected;
};

Expected<std::string, AuthError> refused(std::string message, std::uint16_t status) {
    return make_unexpected(AuthError{Rejected{std::move(message), status}});
}
const Expected<std::string, AuthError> kUnreadable = make_unexpected(AuthError{Unreadable{}});

std::vector<MintCase> mint_cases() {
    return {
        {"custom token", 200, kGoodMint, kCustomToken},
        {"399 is still an answer", 399, kGoodMint, kCustomToken},
        {"extra members around the token", 200,
         R"({"result":{"customToken":"ct-secret-1","uid":"u"},"x":[1]})", kCustomToken},
        {"a repeated key keeps its last value", 200,
         R"({"result":{"customToken":"old"},"result":{"customToken":"ct-secret-1"}})", kCustomToken},
        {"not JSON at 200", 200, "<html>OK</html>", kUnreadable},
        {"empty body at 200", 200, "", kUnreadable},
        {"trailing text at 200", 200, kGoodMint + "x", kUnreadable},
        {"not JSON at 500", 500, "<html>Internal error</html>",
         refused("HTTP 500 from mintWebSSOToken", 500)},
        {"empty body at 404", 404, "", refused("HTTP 404 from mintWebSSOToken", 404)},
        {"error message at 200", 200, R"({"error":{"message":"Token revoked"}})",
         refused("Token revoked", 200)},
        {"error message at 401", 401, R"({"error":{"message":"Unauthenticated","status":"UNAUTHENTICATED"}})",
         refused("Unauthenticated", 401)},
        {"error beside a good result", 200, R"({"error":{"message":"No"},"result":{"customToken":"x"}})",
         refused("No", 200)},
        {"empty error message stays empty", 200, R"({"error":{"message":""}})", refused("", 200)},
        {"error without a message", 403, R"({"error":{"status":"PERMISSION_DENIED"}})",
         refused("HTTP 403 from mintWebSSOToken", 403)},
        {"error message a number", 200, R"({"error":{"message":7}})",
         refused("HTTP 200 from mintWebSSOToken", 200)},
        {"error a plain string", 200, R"({"error":"boom"})", refused("HTTP 200 from mintWebSSOToken", 200)},
        {"JSON without error at 404", 404, R"({"message":"not found"})",
         refused("HTTP 404 from mintWebSSOToken", 404)},
        {"a good result at 400", 400, kGoodMint, refused("HTTP 400 from mintWebSSOToken", 400)},
        {"no result", 200, R"({"data":{}})", kUnreadable},
        {"result not an object", 200, R"({"result":"ct-secret-1"})", kUnreadable},
        {"customToken missing", 200, R"({"result":{}})", kUnreadable},
        {"customToken a number", 200, R"({"result":{"customToken":5}})", kUnreadable},
        {"customToken null", 200, R"({"result":{"customToken":null}})", kUnreadable},
        {"customToken empty", 200, R"({"result":{"customToken":""}})", kUnreadable},
        {"an array", 200, R"([{"result":{"customToken":"x"}}])", kUnreadable},
    };
}

TEST(ReadMintAnswer, EveryRowOfTheTable) {
    for (const auto& c : mint_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(read_mint_answer(c.status, c.body)), describe(c.expected));
    }
}

// --- the dashboard URL
// ----------------------------------------------------------------------------------------

TEST(ChooseDashboardUrl, TargetThenLastPageOnTheDashboardsOriginThenTheDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> target;
        std::optional<std::string> last_page;
        std::string origin;
        std::string expected;
    };
    const std::string local = "http://127.0.0.1:27820";
    const Case cases[] = {
        {"target wins over the last page", "https://dash.zelo.test/settings",
         "https://dash.zelo.test/projects", kDashboard, "https://dash.zelo.test/settings"},
        {"last page that parses", std::nullopt, "https://dash.zelo.test/projects?id=7#top", kDashboard,
         "https://dash.zelo.test/projects?id=7#top"},
        {"last page kept as parsed", std::nullopt, "HTTPS://Dash.Zelo.Test:443/a/../b", kDashboard,
         "https://dash.zelo.test/b"},
        {"last page not a URL", std::nullopt, "not a url", kDashboard, "https://dash.zelo.test/dashboard"},
        {"last page relative", std::nullopt, "/projects", kDashboard, "https://dash.zelo.test/dashboard"},
        {"last page empty", std::nullopt, "", kDashboard, "https://dash.zelo.test/dashboard"},
        {"no last page", std::nullopt, std::nullopt, kDashboard, "https://dash.zelo.test/dashboard"},
        {"origin with a port", std::nullopt, std::nullopt, "http://127.0.0.1:27820",
         "http://127.0.0.1:27820/dashboard"},
        // The token goes only where the dashboard itself is served: a target or last page anywhere else
        // (another port, scheme or host, even one of the service's own domains) gives way to the default.
        {"last page on another port of the host", std::nullopt, "http://127.0.0.1:27900/x?a=1", local,
         local + "/dashboard"},
        {"last page on the same port", std::nullopt, "http://127.0.0.1:27820/projects", local,
         local + "/projects"},
        {"last page under another name of the host", std::nullopt, "http://localhost:27820/x", local,
         local + "/dashboard"},
        {"last page over https on the dashboard's port", std::nullopt, "https://127.0.0.1:27820/x", local,
         local + "/dashboard"},
        {"last page with the default port written out", std::nullopt, "https://dash.zelo.test:443/p",
         kDashboard, kDashboard + "/p"},
        {"last page on the default port's other number", std::nullopt, "https://dash.zelo.test:8443/p",
         kDashboard, kDashboard + "/dashboard"},
        {"last page over http", std::nullopt, "http://dash.zelo.test/p", kDashboard,
         kDashboard + "/dashboard"},
        {"last page on a subdomain", std::nullopt, "https://x.dash.zelo.test/p", kDashboard,
         kDashboard + "/dashboard"},
        {"last page on a parent domain", std::nullopt, "https://zelo.test/p", kDashboard,
         kDashboard + "/dashboard"},
        {"last page on the program's own scheme", std::nullopt, "zelo-app://localhost/index.html", kDashboard,
         kDashboard + "/dashboard"},
        {"last page with an opaque origin", std::nullopt, "data:text/html,x", kDashboard,
         kDashboard + "/dashboard"},
        {"target on another port", local.substr(0, local.size() - 1) + "1/x", std::nullopt, local,
         local + "/dashboard"},
        {"foreign target", "https://example.com/", "https://dash.zelo.test/projects", kDashboard,
         kDashboard + "/dashboard"},
        {"foreign target does not fall back to the last page", "mailto:a@b.test",
         "https://dash.zelo.test/projects", kDashboard, kDashboard + "/dashboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Url> target = c.target ? std::optional(url(*c.target)) : std::nullopt;
        EXPECT_EQ(choose_dashboard_url(target, c.last_page, c.origin).href(), c.expected);
    }
}

TEST(UrlWithAuthToken, AppendsOnePairAfterTheQueryAndBeforeTheFragment) {
    struct Case {
        const char* name;
        std::string url;
        std::string token;
        std::string expected;
    };
    const Case cases[] = {
        {"no query", "https://d.test/dashboard", "ct", "https://d.test/dashboard?zelo_auth_token=ct"},
        {"after the existing pairs", "https://d.test/p?a=1&b=2", "ct",
         "https://d.test/p?a=1&b=2&zelo_auth_token=ct"},
        {"empty query gets no ampersand", "https://d.test/p?", "ct", "https://d.test/p?zelo_auth_token=ct"},
        {"fragment stays last", "https://d.test/p?a=1#frag", "ct",
         "https://d.test/p?a=1&zelo_auth_token=ct#frag"},
        {"fragment without a query", "https://d.test/p#f", "ct", "https://d.test/p?zelo_auth_token=ct#f"},
        {"existing query text untouched", "https://d.test/p?q=a%20b+c&x", "ct",
         "https://d.test/p?q=a%20b+c&x&zelo_auth_token=ct"},
        {"an old token pair stays, the new one comes last", "https://d.test/p?zelo_auth_token=old", "new",
         "https://d.test/p?zelo_auth_token=old&zelo_auth_token=new"},
        {"token form-encoded", "https://d.test/p", "a b+c/=&\xC3\xA9~",
         "https://d.test/p?zelo_auth_token=a+b%2Bc%2F%3D%26%C3%A9%7E"},
        {"a JWT's characters", "https://d.test/p", "eyJ.a-b_c", "https://d.test/p?zelo_auth_token=eyJ.a-b_c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(url_with_auth_token(url(c.url), c.token), c.expected);
    }
}

// --- open_dashboard
// -------------------------------------------------------------------------------------------

// Fixed expiries, so that a session compares equal to itself however long a test takes: one in 2096, one in
// 1970.
Session valid_session() {
    return Session{"uid-1", "ann@example.com", kIdToken, kRefreshToken, 4'000'000'000};
}
Session expired_session() {
    return Session{"uid-1", "ann@example.com", kIdToken, kRefreshToken, 1'000};
}

// One program's worth of state: the fake shell with AppState registered, and every service on one test
// server. The endpoints are registered at the first open(), so that a test can point one service elsewhere.
struct World {
    World()
        : state(&test::register_account_state(shell, make_client())),
          endpoints{server.url(""), server.url(""), server.url(""), kDashboard, kApiKey} {}

    // Signs in without leaving a trace in the call logs.
    void sign_in(const Session& session) {
        save_session(*state, session);
        shell.calls.clear();
        shell.store.calls.clear();
    }
    Expected<void, std::string> open(std::optional<Url> target = std::nullopt,
                                     long timeout = kMintTimeoutSeconds) {
        if (!registered) {
            registered = test::register_endpoints(shell, endpoints);
        }
        return open_dashboard(shell, std::move(target), timeout);
    }
    std::optional<std::string> stored() const { return test::stored_session_text(shell); }
    std::string main_url() { return test::main_window_url(shell); }
    size_t requests(const std::string& path) const { return server.requests("POST", path).size(); }

    TestServer server;  // declared first so that it outlives the client's open connections
    test::FakeShell shell;
    app::AppState* state = nullptr;
    ServiceEndpoints endpoints;
    bool registered = false;
};

const std::vector<std::string> kBuildNavigateShow = {"build main",  "add_handler main#1", "navigate main#1",
                                                     "show main#1", "unminimize main#1",  "focus main#1"};

TEST(OpenDashboard, NoSessionFailsWithoutARequestOrAWindow) {
    World world;
    EXPECT_EQ(world.open(), make_unexpected(std::string("Not signed in.")));
    EXPECT_TRUE(world.server.requests().empty());
    EXPECT_TRUE(world.shell.calls.empty());
}

TEST(OpenDashboard, AValidSessionMintsWithItsIdTokenAndWritesNothing) {
    World world;
    world.server.on("POST", kMintRoute).reply(200, kGoodMint);
    world.sign_in(valid_session());

    testing::internal::CaptureStderr();
    const auto opened = world.open();
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(printed, "");

    const auto requests = world.server.requests();
    ASSERT_EQ(requests.size(), 1u);  // no refresh
    EXPECT_EQ(requests[0].path, kMintRoute);
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kIdToken);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"data":{}})");

    EXPECT_TRUE(world.shell.store.calls.empty());
    EXPECT_EQ(current_session(*world.state), valid_session());
    EXPECT_EQ(world.main_url(), kDashboard + "/dashboard?zelo_auth_token=" + kCustomToken);
}

TEST(OpenDashboard, ARefreshedSessionIsSavedOnceAndUsedForTheMint) {
    World world;
    world.server.on("POST", "/v1/token")
        .reply(200, R"({"access_token":"id-new","expires_in":"3600","token_type":"Bearer",)"
                    R"("refresh_token":"rt-new","id_token":"id-new","user_id":"uid-1","project_id":"p"})");
    world.server.on("POST", kMintRoute).reply(200, kGoodMint);
    world.sign_in(expired_session());

    const std::uint64_t before = now_unix_secs();
    ASSERT_TRUE(world.open());
    const std::uint64_t after = now_unix_secs();

    const auto refresh = world.server.requests("POST", "/v1/token");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].query, "key=" + kApiKey);
    EXPECT_EQ(refresh[0].body, "grant_type=refresh_token&refresh_token=" + kRefreshToken);
    const auto mint = world.server.requests("POST", kMintRoute);
    ASSERT_EQ(mint.size(), 1u);
    EXPECT_EQ(mint[0].header("Authorization"), "Bearer id-new");

    const auto session = current_session(*world.state);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->uid, "uid-1");
    EXPECT_EQ(session->email, "ann@example.com");
    EXPECT_EQ(session->id_token, "id-new");
    EXPECT_EQ(session->refresh_token, "rt-new");
    EXPECT_GE(session->expires_at, before + 3600);
    EXPECT_LE(session->expires_at, after + 3600);
    EXPECT_EQ(world.shell.store.calls, std::vector<std::string>{"write " + kStoredSlot});
    EXPECT_EQ(world.stored(), write_stored_session(*session));
}

TEST(OpenDashboard, ARefreshFailureForgetsTheSessionAndShowsTheSignInPage) {
    struct Case {
        const char* name;
        std::function<void(World&)> script;
        std::string expected;
    };
    const Case cases[] = {
        {"offline", [](World& w) { w.endpoints.secure_token_origin = unreachable_origin(); },
         std::string(kOfflineText)},
        {"refresh token refused",
         [](World& w) {
             w.server.on("POST", "/v1/token")
                 .reply(400, R"({"error":{"code":400,"message":"INVALID_REFRESH_TOKEN"}})");
         },
         "Your session ended. Sign in again."},
        {"unreadable answer", [](World& w) { w.server.on("POST", "/v1/token").reply(200, "{}"); },
         std::string(kUnreadableAnswerText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.script(world);
        world.sign_in(expired_session());
        ASSERT_TRUE(world.stored());

        EXPECT_EQ(world.open(), make_unexpected(c.expected));
        EXPECT_EQ(current_session(*world.state), std::nullopt);
        EXPECT_EQ(world.stored(), std::nullopt);
        EXPECT_EQ(world.requests(kMintRoute), 0u);
        // Forgotten in memory and store first, then the sign-in page in a new "main", brought forward.
        EXPECT_EQ(world.shell.calls,
                  (std::vector<std::string>{"store remove " + kStoredSlot, "build main", "add_handler main#1",
                                            "show main#1", "unminimize main#1", "focus main#1"}));
        EXPECT_EQ(world.main_url(), "index.html");
    }
}

TEST(OpenDashboard, EveryMintAnswerEndsAsTheTableSays) {
    for (const auto& c : mint_cases()) {
        SCOPED_TRACE(c.name);
        World world;
        world.server.on("POST", kMintRoute).reply(c.status, c.body);
        world.sign_in(valid_session());

        const auto opened = world.open();
        if (c.expected) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(world.main_url(), kDashboard + "/dashboard?zelo_auth_token=" + *c.expected);
        } else {
            EXPECT_EQ(opened, make_unexpected(format_auth_error(c.expected.error())));
            // The session stays and no window changes.
            EXPECT_TRUE(world.shell.calls.empty());
            EXPECT_EQ(current_session(*world.state), valid_session());
        }
    }
}

TEST(OpenDashboard, MintTransportFailures) {
    struct Case {
        const char* name;
        std::function<void(World&)> script;
        std::optional<std::string> expected;  // nullopt: the client's own text, which is not the offline one
    };
    const Case cases[] = {
        {"connection refused", [](World& w) { w.endpoints.functions_origin = unreachable_origin(); },
         std::string(kOfflineText)},
        {"slower than the limit",
         [](World& w) { w.server.on("POST", kMintRoute).reply_after(3s, 200, kGoodMint); },
         std::string(kOfflineText)},
        {"closed without an answer", [](World& w) { w.server.on("POST", kMintRoute).close_without_reply(); },
         std::nullopt},
        // The ID token must not follow it; nothing listens there, so a followed redirect would read offline.
        {"redirected elsewhere",
         [](World& w) {
             w.server.on("POST", kMintRoute)
                 .reply(307)
                 .with_header("Location", unreachable_origin() + kMintRoute);
         },
         std::string(kRedirectedText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.script(world);
        world.sign_in(valid_session());

        // With a 1 s limit; without one the slow answer would succeed.
        const auto opened = world.open(std::nullopt, 1);
        ASSERT_FALSE(opened);
        if (c.expected) {
            EXPECT_EQ(opened.error(), *c.expected);
        } else {
            EXPECT_FALSE(opened.error().empty());
            EXPECT_NE(opened.error(), kOfflineText);
        }
        EXPECT_TRUE(world.shell.calls.empty());
        EXPECT_EQ(current_session(*world.state), valid_session());
    }
}

TEST(OpenDashboard, OpensTheTargetElseTheLastPageElseTheDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> target;
        std::optional<std::string> last_page;
        std::string expected;
    };
    const Case cases[] = {
        {"target with a query and a fragment", "https://dash.zelo.test/projects/7?tab=runs&q=a%20b#log",
         "https://dash.zelo.test/settings",
         "https://dash.zelo.test/projects/7?tab=runs&q=a%20b&zelo_auth_token=" + kCustomToken + "#log"},
        {"last page", std::nullopt, "https://dash.zelo.test/settings?x=1",
         "https://dash.zelo.test/settings?x=1&zelo_auth_token=" + kCustomToken},
        {"last page that does not parse", std::nullopt,
         "::not a url::", kDashboard + "/dashboard?zelo_auth_token=" + kCustomToken},
        {"nothing stored", std::nullopt, std::nullopt,
         kDashboard + "/dashboard?zelo_auth_token=" + kCustomToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.server.on("POST", kMintRoute).reply(200, kGoodMint);
        world.sign_in(valid_session());
        world.state->last_page.set(c.last_page);

        ASSERT_TRUE(world.open(c.target ? std::optional(url(*c.target)) : std::nullopt));
        EXPECT_EQ(world.main_url(), c.expected);
        // Only the window sees the token; the last page stays as the navigation policy keeps it.
        EXPECT_EQ(world.state->last_page.get(), c.last_page);
    }
}

TEST(OpenDashboard, WindowStepsInOrder) {
    const std::string signed_in_url = kDashboard + "/dashboard?zelo_auth_token=" + kCustomToken;
    struct Case {
        const char* name;
        bool sign_in_page_open;
        std::function<void(test::FakeShell&)> script;
        std::optional<std::string> expected_error;
        std::vector<std::string> expected_calls;
    };
    const Case cases[] = {
        {"no main window: built on the URL, navigated there again, shown", false, [](test::FakeShell&) {},
         std::nullopt, kBuildNavigateShow},
        {"main window open: navigated and shown",
         true,
         [](test::FakeShell&) {},
         std::nullopt,
         {"navigate main#1", "show main#1", "unminimize main#1", "focus main#1"}},
        {"navigation cannot be delivered: nothing shown",
         true,
         [](test::FakeShell& shell) { shell.failing_operations = {"navigate"}; },
         "navigate failed",
         {"navigate main#1"}},
        {"main cannot be built: nothing shown",
         false,
         [](test::FakeShell& shell) { shell.fail_next_build = "the web engine is gone"; },
         "the web engine is gone",
         {"build main"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.server.on("POST", kMintRoute).reply(200, kGoodMint);
        if (c.sign_in_page_open) {
            app::open_sign_in_window(world.shell);
        }
        world.sign_in(valid_session());
        c.script(world.shell);

        const auto opened = world.open();
        if (c.expected_error) {
            EXPECT_EQ(opened, make_unexpected(*c.expected_error));
        } else {
            EXPECT_TRUE(opened) << opened.error();
            EXPECT_EQ(world.main_url(), signed_in_url);
            auto* window = world.shell.window("main");
            ASSERT_NE(window, nullptr);
            EXPECT_TRUE(window->visible);
            EXPECT_TRUE(window->focused);
            if (!c.sign_in_page_open) {
                EXPECT_EQ(window->description.url.kind, shell::WindowUrl::Kind::External);
                EXPECT_EQ(window->description.url.value, signed_in_url);
            }
        }
        EXPECT_EQ(world.shell.calls, c.expected_calls);
    }
}

TEST(OpenDashboard, DiagnosticsNeverCarryTokens) {
    const std::string refreshed_id = "id-secret-new";
    const std::string refreshed_rt = "rt-secret-new";
    World world;
    world.server.on("POST", "/v1/token")
        .reply(200, R"({"user_id":"uid-1","id_token":")" + refreshed_id + R"(","refresh_token":")" +
                        refreshed_rt + R"("})");
    world.server.on("POST", kMintRoute).reply(401, R"({"error":{"message":"Unauthenticated"}})");
    world.sign_in(expired_session());
    world.shell.store.failure =
        shell::CredentialError{shell::CredentialError::Kind::StoreFailed, "keyring locked"};

    // The refreshed session cannot be stored (one line), then the mint refuses.
    testing::internal::CaptureStderr();
    EXPECT_EQ(world.open(), make_unexpected(std::string("Unauthenticated")));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "[zelo] could not keep the session: keyring locked\n");

    // A refresh failure whose sign-in window cannot be built either.
    world.server.on("POST", "/v1/token").reply(400, R"({"error":{"message":"TOKEN_EXPIRED"}})");
    world.state->session.set(expired_session());
    world.shell.fail_next_build = "the web engine is gone";
    testing::internal::CaptureStderr();
    EXPECT_EQ(world.open(), make_unexpected(std::string("Your session ended. Sign in again.")));
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, "[zelo] could not open the sign-in window: the web engine is gone\n");
    printed += second;

    for (const auto& secret : {kIdToken, kRefreshToken, refreshed_id, refreshed_rt, kCustomToken}) {
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
    }
}

// --- open_dashboard while the session changes under it
// ----------------------------------------------------------------

// A reply the server keeps back until the test lets it go, so that the test can change the program's state
// while open_dashboard waits for the answer. Let go at the latest when destroyed; the server stops holding on
// its own after a generous limit, so that a broken test ends instead of hanging.
class HeldReply {
  public:
    explicit HeldReply(test::ScriptedReply reply) : m_gate(std::make_shared<Gate>()) {
        m_gate->reply = std::move(reply);
    }
    ~HeldReply() { release(); }
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;

    test::ReplyFunction function() const {
        return [gate = m_gate](const test::RecordedRequest&) {
            std::unique_lock lock(gate->mutex);
            gate->arrived = true;
            gate->changed.notify_all();
            gate->changed.wait_for(lock, 60s, [&] { return gate->released; });
            return gate->reply;
        };
    }
    // True once the request is being held; false when it did not come within the bound.
    bool wait_until_arrived(std::chrono::milliseconds bound) const {
        std::unique_lock lock(m_gate->mutex);
        return m_gate->changed.wait_for(lock, bound, [&] { return m_gate->arrived; });
    }
    void release() {
        const std::lock_guard lock(m_gate->mutex);
        m_gate->released = true;
        m_gate->changed.notify_all();
    }

  private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool arrived = false;
        bool released = false;
        test::ScriptedReply reply;
    };
    std::shared_ptr<Gate> m_gate;
};

test::ScriptedReply scripted(int status, std::string body) {
    test::ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Another account's sign-in, and this account's session as another task (the poller) refreshed it.
Session other_account() {
    return Session{"uid-2", "bo@example.com", "id-bo", "rt-bo", 4'000'000'000};
}
Session refreshed_elsewhere() {
    return Session{"uid-1", "ann@example.com", "id-poller", "rt-poller", 4'000'000'000};
}

// Enough of a session to tell which sign-in or refresh it came from.
std::string who(const std::optional<Session>& session) {
    return session ? session->uid + " with " + session->id_token : "no session";
}

// The sign-out command as the main window's page sends it.
void sign_out(World& world) {
    auto call = test::page_call("sign_out", nlohmann::json::object(), std::make_shared<test::PageAnswer>());
    ASSERT_TRUE(app::dispatch_command(world.shell, call));
}

TEST(OpenDashboard, ASessionThatChangedWhileARequestWasOnItsWayIsNeitherRestoredNorClobbered) {
    const std::string kRefreshRoute = "/v1/token";
    const std::string refreshed_answer =
        R"({"access_token":"id-new","expires_in":"3600","token_type":"Bearer",)"
        R"("refresh_token":"rt-new","id_token":"id-new","user_id":"uid-1","project_id":"p"})";
    const std::string refused_answer = R"({"error":{"code":400,"message":"INVALID_REFRESH_TOKEN"}})";
    const std::string dashboard = kDashboard + "/dashboard?zelo_auth_token=" + kCustomToken;
    struct Case {
        const char* name;
        Session signed_in;
        std::string held_route;
        test::ScriptedReply held;
        std::function<void(World&)> meanwhile;
        std::optional<std::string> expected_error;
        std::optional<Session> expected_session;
        std::vector<std::string> expected_mints;  // the Authorization header of each mint call
        std::string expected_main_url;
    };
    const Case cases[] = {
        {"signed out during the refresh",
         expired_session(),
         kRefreshRoute,
         scripted(200, refreshed_answer),
         sign_out,
         "Not signed in.",
         std::nullopt,
         {},
         "index.html"},
        {"signed out during a refresh that fails",
         expired_session(),
         kRefreshRoute,
         scripted(400, refused_answer),
         sign_out,
         "Not signed in.",
         std::nullopt,
         {},
         "index.html"},
        {"signed out during the mint",
         valid_session(),
         kMintRoute,
         scripted(200, kGoodMint),
         sign_out,
         "Not signed in.",
         std::nullopt,
         {"Bearer " + kIdToken},
         "index.html"},
        // The account signed in meanwhile is the one the dashboard opens with.
        {"another account signed in during the refresh",
         expired_session(),
         kRefreshRoute,
         scripted(200, refreshed_answer),
         [](World& w) { save_session(*w.state, other_account()); },
         std::nullopt,
         other_account(),
         {"Bearer id-bo"},
         dashboard},
        {"another account signed in during a refresh that fails",
         expired_session(),
         kRefreshRoute,
         scripted(400, refused_answer),
         [](World& w) { save_session(*w.state, other_account()); },
         std::nullopt,
         other_account(),
         {"Bearer id-bo"},
         dashboard},
        {"the same session refreshed elsewhere meanwhile",
         expired_session(),
         kRefreshRoute,
         scripted(200, refreshed_answer),
         [](World& w) { save_session(*w.state, refreshed_elsewhere()); },
         std::nullopt,
         refreshed_elsewhere(),
         {"Bearer id-poller"},
         dashboard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.server.on("POST", kMintRoute).reply(200, kGoodMint);
        // Destroyed after the hold, which lets the answer go first.
        std::future<Expected<void, std::string>> opening;
        HeldReply hold(c.held);
        world.server.on("POST", c.held_route).reply_with(hold.function());
        world.sign_in(c.signed_in);

        // A task's thread, as the program runs it; the test thread plays the main thread.
        opening = std::async(std::launch::async, [&world] { return world.open(); });
        ASSERT_TRUE(hold.wait_until_arrived(10s))
            << c.held_route << " did not arrive within 10 s; the server saw "
            << world.server.requests().size() << " requests";
        c.meanwhile(world);
        hold.release();
        const auto opened = opening.get();

        EXPECT_EQ(opened ? "opened" : opened.error(), c.expected_error.value_or("opened"));
        EXPECT_EQ(who(current_session(*world.state)), who(c.expected_session));
        EXPECT_EQ(world.stored(), c.expected_session
                                      ? std::optional(write_stored_session(*c.expected_session))
                                      : std::nullopt);
        std::vector<std::string> mints;
        for (const auto& request : world.server.requests("POST", kMintRoute)) {
            mints.push_back(request.header("Authorization").value_or("(none)"));
        }
        EXPECT_EQ(mints, c.expected_mints);
        EXPECT_EQ(world.main_url(), c.expected_main_url);
    }
}

}  // namespace
}  // namespace zelo::account
