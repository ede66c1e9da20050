// Completing a Google sign-in: the token answer by a table, and the whole completion on the fake shell with
// Google's token endpoint, the identity service and the token-minting function scripted on one loopback
// test server.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/auth_error.hpp"
#include "account/endpoints.hpp"
#include "account/google_completion.hpp"
#include "account/google_sign_in.hpp"
#include "account/identity_client.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "base/json.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_server.hpp"

namespace zelo::account {
namespace {

using test::describe;

const std::string kDashboard = "https://dash.zelo.test";
const std::string kApiKey = "AIzaTestKey_0123456789abcdefghijklmnopq";
const std::string kTokenRoute = "/token";
const std::string kIdpRoute = "/v1/accounts:signInWithIdp";
const std::string kMintRoute = "/mintWebSSOToken";
const std::string kVerifier = "verifier-0123456789-._~ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
const std::string kGoodToken = R"({"access_token":"ya29.a","expires_in":3599,"id_token":"eyJ.google-id.sig",)"
                               R"("scope":"openid email profile","token_type":"Bearer"})";
const std::string kGoodIdp = R"({"kind":"identitytoolkit#VerifyAssertionResponse","localId":"uid-g",)"
                             R"("email":"gina@example.com","idToken":"id-g","refreshToken":"rt-g",)"
                             R"("expiresIn":"3600","providerId":"google.com"})";
const std::string kGoodMint = R"({"result":{"customToken":"ct-g"}})";
const std::string kSignedInUrl = kDashboard + "/dashboard?zelo_auth_token=ct-g";

// --- the token answer

TEST(ReadTokenAnswer, TheBodyIsReadBeforeTheStatus) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"400 with a description", 400, R"({"error":"invalid_grant","error_description":"Bad Request"})",
         "rejected 400: Bad Request"},
        {"400 with an empty description", 400, R"({"error":"invalid_grant","error_description":""})",
         "rejected 400: "},
        {"401 JSON without a description", 401, R"({"error":"invalid_client"})",
         "rejected 401: Google rejected the sign-in (401)."},
        {"description not a string", 400, R"({"error_description":["x"]})",
         "rejected 400: Google rejected the sign-in (400)."},
        {"502 HTML", 502, "<html><body>Bad Gateway</body></html>", "unreadable"},
        {"500 empty body", 500, "", "unreadable"},
        {"200 not JSON", 200, "id_token=x", "unreadable"},
        {"200 with an id_token", 200, kGoodToken, "token eyJ.google-id.sig"},
        {"399 with an id_token", 399, R"({"id_token":"t"})", "token t"},
        {"200 with an empty id_token", 200, R"({"id_token":""})", "token "},
        {"200 without an id_token", 200, R"({"access_token":"ya29.a"})", "unreadable"},
        {"200 with a number for id_token", 200, R"({"id_token":7})", "unreadable"},
        {"200 with an array", 200, R"(["id_token"])", "unreadable"},
        {"an id_token at 400 is still a refusal", 400, R"({"id_token":"t"})",
         "rejected 400: Google rejected the sign-in (400)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = read_token_answer(c.status, c.body);
        EXPECT_EQ(answer ? "token " + *answer : describe(answer.error()), c.expected);
    }
}

TEST(IdpSignInBody, CompactInKeyOrderWithTheTokenAsReceived) {
    EXPECT_EQ(write_json(idp_sign_in_body("a.b-c_d")),
              R"({"postBody":"id_token=a.b-c_d&providerId=google.com","requestUri":"http://localhost",)"
              R"("returnIdpCredential":true,"returnSecureToken":true})");
}

// --- the completion

// One program's worth of state on the fake shell; Google and the service on one test server.
struct World {
    World() : state(&test::register_account_state(shell, test::make_client())) {
        config = GoogleConfig{"https://accounts.google.test",
                              server.url(""),
                              "100000000001-desktopclient.apps.googleusercontent.com",
                              "GOCSPX-desk/secret+1",
                              "100000000002-installedclient.apps.googleusercontent.com",
                              "com.googleusercontent.apps.100000000002-installedclient"};
    }

    void register_services() {
        if (!registered) {
            test::register_endpoints(shell,
                                     {server.url(""), server.url(""), server.url(""), kDashboard, kApiKey});
            register_google_config(shell, config);
            registered = true;
        }
    }
    void script_success() {
        server.on("POST", kTokenRoute).reply(200, kGoodToken);
        server.on("POST", kIdpRoute).reply(200, kGoodIdp);
        server.on("POST", kMintRoute).reply(200, kGoodMint);
    }
    void pend() { state->pending_google_sign_in.set(PkcePair{kVerifier, "challenge"}); }

    // Runs the task and returns what it wrote to standard error.
    std::string run(const std::function<void()>& task) {
        register_services();
        testing::internal::CaptureStderr();
        task();
        return testing::internal::GetCapturedStderr();
    }
    std::string finish_redirect(std::string code) {
        return run([&] { finish_redirect_sign_in(shell, std::move(code)); });
    }

    // The texts sent to the sign-in page.
    std::vector<std::string> errors_shown() const {
        std::vector<std::string> texts;
        for (const auto& [event, payload] : shell.emitted) {
            texts.push_back(event == kSignInErrorEvent && payload.is_string() ? payload.get<std::string>()
                                                                              : event + " " + payload.dump());
        }
        return texts;
    }
    std::size_t requests(const std::string& path) const { return server.requests("POST", path).size(); }

    test::TestServer server;  // first, so that it outlives the client's connections
    test::FakeShell shell;
    app::AppState* state;
    GoogleConfig config;
    bool registered = false;
};

std::string failure_line(const std::string& text) {
    return "[zelo] Google sign-in failed: " + text + "\n";
}

TEST(CompleteGoogleSignIn, EachClientExchangesItsOwnFormThenSignsInStoresAndOpensTheDashboard) {
    struct Case {
        const char* name;
        std::function<void(World&)> finish;
        std::string form;
    };
    const std::string common = "code=4%2F0Ab+c%2Bd&client_id=";
    const Case cases[] = {
        {"redirect scheme: five pairs", [](World& w) { finish_redirect_sign_in(w.shell, "4/0Ab c+d"); },
         common + "100000000002-installedclient.apps.googleusercontent.com&code_verifier=" +
             "verifier-0123456789-._%7EABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq" +
             "&redirect_uri=com.googleusercontent.apps.100000000002-installedclient%3A%2Foauth2redirect" +
             "&grant_type=authorization_code"},
        {"loopback: six pairs, the secret last",
         [](World& w) {
             finish_loopback_sign_in(w.shell, LoopbackCode{"4/0Ab c+d"},
                                     loopback_oauth_client(w.config, 50123));
         },
         common + "100000000001-desktopclient.apps.googleusercontent.com&code_verifier=" +
             "verifier-0123456789-._%7EABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq" +
             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123&grant_type=authorization_code" +
             "&client_secret=GOCSPX-desk%2Fsecret%2B1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.script_success();
        world.pend();
        EXPECT_EQ(world.run([&] { c.finish(world); }), "");

        const auto token = world.server.requests("POST", kTokenRoute);
        ASSERT_EQ(token.size(), 1u);
        EXPECT_EQ(token[0].header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(token[0].body, c.form);

        const auto idp = world.server.requests("POST", kIdpRoute);
        ASSERT_EQ(idp.size(), 1u);
        EXPECT_EQ(idp[0].query, "key=" + kApiKey);
        EXPECT_EQ(idp[0].body, R"({"postBody":"id_token=eyJ.google-id.sig&providerId=google.com",)"
                               R"("requestUri":"http://localhost","returnIdpCredential":true,)"
                               R"("returnSecureToken":true})");

        // The email is the service's; the session is kept before the dashboard window is touched.
        const auto session = current_session(*world.state);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->uid, "uid-g");
        EXPECT_EQ(session->email, "gina@example.com");
        EXPECT_EQ(session->id_token, "id-g");
        ASSERT_TRUE(test::stored_session_text(world.shell));
        ASSERT_GE(world.shell.calls.size(), 2u);
        EXPECT_TRUE(world.shell.calls[0].starts_with("store write ")) << world.shell.calls[0];
        EXPECT_EQ(world.shell.calls[1], "build main");
        EXPECT_EQ(test::main_window_url(world.shell), kSignedInUrl);
        EXPECT_EQ(world.server.requests("POST", kMintRoute)[0].header("Authorization"), "Bearer id-g");

        EXPECT_TRUE(world.shell.emitted.empty());
        EXPECT_EQ(world.state->pending_google_sign_in.get(), std::nullopt);
    }
}

TEST(CompleteGoogleSignIn, ACodeWithNothingPendingMakesNoRequest) {
    World world;
    world.script_success();
    const std::string text(kNoPendingSignInText);
    EXPECT_EQ(world.finish_redirect("4/0A"), failure_line(text));
    EXPECT_TRUE(world.server.requests().empty());
    EXPECT_EQ(world.errors_shown(), std::vector<std::string>{text});
    EXPECT_EQ(current_session(*world.state), std::nullopt);
}

TEST(CompleteGoogleSignIn, TheSameCodeTwiceSucceedsOnceThenFindsNothingPending) {
    World world;
    world.script_success();
    world.pend();
    EXPECT_EQ(world.finish_redirect("4/0A"), "");
    EXPECT_EQ(world.finish_redirect("4/0A"), failure_line(std::string(kNoPendingSignInText)));
    EXPECT_EQ(world.requests(kTokenRoute), 1u);
    EXPECT_EQ(world.errors_shown(), std::vector<std::string>{std::string(kNoPendingSignInText)});
    EXPECT_TRUE(current_session(*world.state));
}

TEST(CompleteGoogleSignIn, EveryFailureReachesThePageAndStandardErrorAndUsesUpThePendingPair) {
    struct Case {
        const char* name;
        std::function<void(World&)> script;
        std::string expected;
        std::size_t idp_requests;
    };
    const Case cases[] = {
        {"token endpoint unreachable", [](World& w) { w.config.token_origin = test::unreachable_origin(); },
         std::string(kOfflineText), 0},
        {"a refusal with its description",
         [](World& w) {
             w.server.on("POST", kTokenRoute)
                 .reply(400, R"({"error":"invalid_grant","error_description":"Malformed auth code."})");
         },
         "Malformed auth code.", 0},
        {"a refusal without one",
         [](World& w) { w.server.on("POST", kTokenRoute).reply(401, R"({"error":"invalid_client"})"); },
         "Google rejected the sign-in (401).", 0},
        {"an HTML error page",
         [](World& w) { w.server.on("POST", kTokenRoute).reply(502, "<html>x</html>", "text/html"); },
         std::string(kUnreadableAnswerText), 0},
        // The code and verifier must not follow it elsewhere; nothing listens there, so a followed redirect
        // would read as offline.
        {"a redirect from the token endpoint",
         [](World& w) {
             w.server.on("POST", kTokenRoute)
                 .reply(307)
                 .with_header("Location", test::unreachable_origin() + "/token");
         },
         std::string(kRedirectedText), 0},
        {"the identity service refuses",
         [](World& w) {
             w.server.on("POST", kTokenRoute).reply(200, kGoodToken);
             w.server.on("POST", kIdpRoute)
                 .reply(400, R"({"error":{"code":400,"message":"INVALID_IDP_RESPONSE"}})");
         },
         identity_error_message("INVALID_IDP_RESPONSE"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.pend();
        c.script(world);
        EXPECT_EQ(world.finish_redirect("4/0A"), failure_line(c.expected));
        EXPECT_EQ(world.errors_shown(), std::vector<std::string>{c.expected});
        EXPECT_EQ(world.requests(kIdpRoute), c.idp_requests);
        EXPECT_EQ(world.requests(kMintRoute), 0u);
        EXPECT_EQ(current_session(*world.state), std::nullopt);
        EXPECT_EQ(world.state->pending_google_sign_in.get(), std::nullopt);
        EXPECT_EQ(world.shell.window("main"), nullptr);
    }
}

TEST(CompleteGoogleSignIn, AnEmptyIdTokenStillReachesTheIdentityServiceWhoseRefusalIsReported) {
    World world;
    world.pend();
    world.server.on("POST", kTokenRoute).reply(200, R"({"id_token":""})");
    world.server.on("POST", kIdpRoute)
        .reply(400, R"({"error":{"code":400,"message":"INVALID_IDP_RESPONSE"}})");
    const std::string expected = identity_error_message("INVALID_IDP_RESPONSE");
    EXPECT_EQ(world.finish_redirect("c"), failure_line(expected));
    const auto idp = world.server.requests("POST", kIdpRoute);
    ASSERT_EQ(idp.size(), 1u);
    EXPECT_NE(idp[0].body.find(R"("postBody":"id_token=&providerId=google.com")"), std::string::npos)
        << idp[0].body;
    EXPECT_EQ(world.errors_shown(), std::vector<std::string>{expected});
}

TEST(CompleteGoogleSignIn, ASingleSignOnFailureKeepsTheSessionAndIsReported) {
    World world;
    world.pend();
    world.server.on("POST", kTokenRoute).reply(200, kGoodToken);
    world.server.on("POST", kIdpRoute).reply(200, kGoodIdp);
    world.server.on("POST", kMintRoute).reply(500, "<html>oops</html>", "text/html");
    const std::string expected = "HTTP 500 from mintWebSSOToken";
    EXPECT_EQ(world.finish_redirect("c"), failure_line(expected));
    EXPECT_EQ(world.errors_shown(), std::vector<std::string>{expected});
    const auto session = current_session(*world.state);
    ASSERT_TRUE(session);
    EXPECT_EQ(test::stored_session_text(world.shell), write_stored_session(*session));
    EXPECT_EQ(world.shell.window("main"), nullptr);
}

TEST(FinishLoopbackSignIn, AFailedWaitIsReportedWithoutAnExchangeAndLeavesThePairPending) {
    World world;
    world.script_success();
    world.pend();
    const std::string text(kGoogleTimedOutText);
    EXPECT_EQ(world.run([&] {
        finish_loopback_sign_in(world.shell, LoopbackFailed{text},
                                loopback_oauth_client(world.config, 50123));
    }),
              failure_line(text));
    EXPECT_TRUE(world.server.requests().empty());
    EXPECT_EQ(world.errors_shown(), std::vector<std::string>{text});
    ASSERT_TRUE(world.state->pending_google_sign_in.get());
    EXPECT_EQ(world.state->pending_google_sign_in.get()->verifier, kVerifier);
}

}  // namespace
}  // namespace zelo::account
