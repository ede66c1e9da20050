// The sign_in_with_password command body, run on the test thread against the service stand-ins on loopback:
// what reaches the identity service, what is kept, where the main window goes, and what the page is told.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/auth_error.hpp"
#include "account/endpoints.hpp"
#include "account/password_sign_in.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "base/form_urlencoded.hpp"
#include "base/url.hpp"
#include "devstack/devstack.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_server.hpp"

namespace zelo::account {
namespace {

using devstack::Devstack;
using nlohmann::json;
using test::PageAnswer;

// The wrong-password rejection, compared verbatim in two tests.
constexpr std::string_view kMismatch = "That email and password don't match.";

// The program's state on the fake shell, every service on one devstack.
struct SignInWorld {
    // The identity origin fills the first two endpoint fields. adjust can change any field before
    // the endpoints are registered with the shell. dashboard_origin is copied afterwards, so it
    // reflects any change.
    explicit SignInWorld(const std::function<void(ServiceEndpoints&)>& adjust = {})
        : devstack(std::make_unique<Devstack>()),
          state(&test::register_account_state(shell, test::make_client())) {
        ServiceEndpoints endpoints{devstack->identity_origin(), devstack->identity_origin(),
                                   devstack->functions_origin(), devstack->dashboard_origin(),
                                   devstack->web_api_key()};
        if (adjust) {
            adjust(endpoints);
        }
        test::register_endpoints(shell, endpoints);
        dashboard_origin = endpoints.dashboard_origin;
    }

    // Runs the command body as the dispatcher's task would, here on the test thread; every answer the page
    // got (the checks want exactly one).
    PageAnswer run(json args) {
        // The answer is shared so the call's reply sink can still write into it. The command runs
        // synchronously, so the copy returned afterwards is complete.
        auto answer = std::make_shared<PageAnswer>();
        sign_in_with_password(shell, test::page_call("sign_in_with_password", std::move(args), answer));
        return *answer;
    }
    std::optional<std::string> stored() const { return test::stored_session_text(shell); }
    std::string main_url() { return test::main_window_url(shell); }
    bool has_window_calls() const {
        for (const auto& line : shell.calls) {
            if (!line.starts_with("store ")) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<Devstack> devstack;  // declared first so that it outlives the client's open connections
    test::FakeShell shell;
    // Points at the state registered on shell; nothing is owned here.
    app::AppState* state = nullptr;
    std::string dashboard_origin;
};

json credentials(std::string email, std::string password) {
    return json{{"email", std::move(email)}, {"password", std::move(password)}};
}

// Empty secrets are skipped, because find("") returns 0 and the check would always fail.
void expect_no_secret(const std::string& printed, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (!secret.empty()) {
            EXPECT_EQ(printed.find(secret), std::string::npos) << "a secret was printed: " << printed;
        }
    }
}

// The token the main window was sent to, read back from its URL.
std::optional<std::string> auth_token_in(const std::string& text) {
    // Without a parsable URL or a query there is no token. If zelo_auth_token appears more than
    // once, the last value wins.
    auto url = parse_url(text);
    if (!url || !url->query()) {
        return std::nullopt;
    }
    std::optional<std::string> token;
    for (auto& [name, value] : parse_form_urlencoded(*url->query())) {
        if (name == "zelo_auth_token") {
            token = value;
        }
    }
    return token;
}

// The full successful path: one sign-in request, a session kept, one mint, and the main window
// sent to the dashboard with a token that is then exchanged once.
TEST(PasswordSignIn, TheDemoAccountSignsInAndTheDashboardTakesTheToken) {
    SignInWorld world;
    const auto demo = devstack::demo_account();

    testing::internal::CaptureStderr();
    const PageAnswer answer = world.run(credentials(demo.email, demo.password));
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.resolved_with_null()) << answer.rejection();
    EXPECT_EQ(printed, "");

    const auto sign_ins = world.devstack->requests(devstack::kSignInWithPassword);
    ASSERT_EQ(sign_ins.size(), 1u);
    // The web API key travels only in the query, as key=<value>.
    EXPECT_EQ(sign_ins[0].query, "key=" + world.devstack->web_api_key());
    EXPECT_EQ(sign_ins[0].content_type, "application/json");
    // The body carries returnSecureToken true next to the typed credentials.
    EXPECT_EQ(sign_ins[0].body,
              R"({"email":"demo@zelo.test","password":"zelo-demo","returnSecureToken":true})");

    // Kept in memory and in the store, in the stored form.
    const auto session = current_session(*world.state);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->uid, demo.uid);
    EXPECT_EQ(session->email, demo.email);
    EXPECT_FALSE(session->id_token.empty());
    EXPECT_FALSE(session->refresh_token.empty());
    // The store holds exactly write_stored_session's text for the in-memory session.
    EXPECT_EQ(world.stored(), write_stored_session(*session));

    // One mint, carrying the new ID token.
    const auto mints = world.devstack->requests(devstack::kMint);
    ASSERT_EQ(mints.size(), 1u);
    EXPECT_EQ(mints[0].authorization, "Bearer " + session->id_token);
    EXPECT_EQ(mints[0].body, R"({"data":{}})");

    // The main window opened the default page with a token the dashboard accepts once.
    const std::string prefix = world.dashboard_origin + "/dashboard?zelo_auth_token=";
    const std::string url = world.main_url();
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const auto token = auth_token_in(url);
    ASSERT_TRUE(token);
    auto exchanged = world.state->client->post(world.dashboard_origin + "/api/exchange")
                         .json_body({{"token", *token}})
                         .send();
    ASSERT_TRUE(exchanged) << exchanged.error().message();
    EXPECT_EQ(exchanged->status, 200) << exchanged->body;
    const auto exchanges = world.devstack->exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_TRUE(exchanges[0].accepted);
    EXPECT_EQ(exchanges[0].uid, demo.uid);
    EXPECT_EQ(exchanges[0].token, *token);

    expect_no_secret(printed, {demo.password, session->id_token, session->refresh_token, *token});
}

// Real tokens are fetched first with a direct call, then spliced into scripted answers that lack
// an email. The session's email must then come from the typed address after trimming.
TEST(PasswordSignIn, TheEmailIsTrimmedAndKeptWhenTheAnswerHasNone) {
    SignInWorld world;
    const auto demo = devstack::demo_account();
    // Real tokens from the stand-in, so that the dashboard opens; the scripted answer leaves out the email.
    auto real =
        world.state->client
            ->post(world.devstack->identity_origin() +
                   "/v1/accounts:signInWithPassword?key=" + world.devstack->web_api_key())
            .json_body({{"email", demo.email}, {"password", demo.password}, {"returnSecureToken", true}})
            .send();
    ASSERT_TRUE(real && real->status == 200);
    const json issued = json::parse(real->body);
    // Built by hand so that each case can add or leave out the email member around the same
    // tokens.
    const std::string tokens = R"("localId":")" + demo.uid + R"(","idToken":")" +
                               issued["idToken"].get<std::string>() + R"(","refreshToken":")" +
                               issued["refreshToken"].get<std::string>() + R"(","expiresIn":"3600")";

    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"no email member", "{" + tokens + "}"},
        {"empty email member", R"({"email":"",)" + tokens + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.devstack->fail_next(devstack::kSignInWithPassword, devstack::Reply{200, c.answer});
        // Spaces, a tab, a line feed and a no-break space around the address; the case is the user's.
        const PageAnswer answer = world.run(credentials(" \t Demo@Zelo.test\n\xC2\xA0", demo.password));
        ASSERT_TRUE(answer.resolved_with_null()) << answer.rejection();

        const auto sent = world.devstack->requests(devstack::kSignInWithPassword);
        ASSERT_FALSE(sent.empty());
        // The sent email is trimmed, with its case kept.
        EXPECT_EQ(sent.back().body,
                  R"({"email":"Demo@Zelo.test","password":"zelo-demo","returnSecureToken":true})");
        const auto session = current_session(*world.state);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->email, "Demo@Zelo.test");
        EXPECT_EQ(world.stored(), write_stored_session(*session));
    }
}

// Each case gets a fresh world, so exactly one sign-in request is counted. An account whose
// password has spaces at both ends signs in only when the password is sent exactly as typed.
TEST(PasswordSignIn, ThePasswordIsSentUntouched) {
    struct Case {
        const char* name;
        std::string typed;
        bool signs_in;
    };
    const Case cases[] = {
        {"spaces around kept", "  pass word  ", true},
        {"trimmed is another password", "pass word", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInWorld world;
        world.devstack->add_account({"uid-space", "space@zelo.test", "  pass word  ", false});

        const PageAnswer answer = world.run(credentials("space@zelo.test", c.typed));
        const auto sent = world.devstack->requests(devstack::kSignInWithPassword);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(json::parse(sent[0].body).at("password"), c.typed);
        if (c.signs_in) {
            EXPECT_TRUE(answer.resolved_with_null()) << answer.rejection();
            EXPECT_EQ(current_session(*world.state).value_or(Session{}).uid, "uid-space");
        } else {
            EXPECT_EQ(answer.rejection(), kMismatch);
        }
    }
}

// Four failures: a wrong password, a bodyless 502, a 200 without the expected members, and an
// unreachable service. Each yields its own rejection text, with no session, no store write, no
// shell call, no mint and nothing printed.
TEST(PasswordSignIn, RefusalsAndFailuresChangeNothing) {
    const auto demo = devstack::demo_account();
    struct Case {
        const char* name;
        std::function<void(SignInWorld&)> script;
        std::string password;
        std::string expected;
    };
    const Case cases[] = {
        {"wrong password", [](SignInWorld&) {}, "not-the-password", std::string(kMismatch)},
        {"refusal without a body",
         [](SignInWorld& w) {
             w.devstack->fail_next(devstack::kSignInWithPassword, devstack::Reply{502, "", "text/plain"});
         },
         demo.password, "Sign-in failed (HTTP 502)."},
        {"unreadable answer",
         [](SignInWorld& w) {
             w.devstack->fail_next(devstack::kSignInWithPassword, devstack::Reply{200, "{}"});
         },
         demo.password, "Zelo got an answer it could not read. Try again."},
        {"service stopped", [](SignInWorld& w) { w.devstack.reset(); }, demo.password,
         std::string(kOfflineText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInWorld world;
        c.script(world);

        testing::internal::CaptureStderr();
        const PageAnswer answer = world.run(credentials(demo.email, c.password));
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer.rejection(), c.expected);
        EXPECT_EQ(current_session(*world.state), std::nullopt);
        EXPECT_EQ(world.stored(), std::nullopt);
        // Empty means not even a store call was made.
        EXPECT_TRUE(world.shell.calls.empty());
        if (world.devstack) {
            EXPECT_TRUE(world.devstack->requests(devstack::kMint).empty());
        }
        EXPECT_EQ(printed, "");
        expect_no_secret(printed, {c.password});
    }
}

// The email is checked before the password, so when both are wrong only the email is named.
// Arguments that are not an object count as a missing email. Each wrong type is named in the
// message, and key names match case exactly.
TEST(PasswordSignIn, ArgumentErrorsNameTheKeyAndSendNothing) {
    const std::string email_prefix = "invalid args `email` for command `sign_in_with_password`: ";
    const std::string password_prefix = "invalid args `password` for command `sign_in_with_password`: ";
    struct Case {
        const char* name;
        json args;
        std::string expected;
    };
    const Case cases[] = {
        {"no arguments", json::object(), email_prefix + "required key is missing"},
        {"arguments not an object", json::array({"a@b", "pw"}), email_prefix + "required key is missing"},
        {"email missing", json{{"password", "pw"}}, email_prefix + "required key is missing"},
        {"email null", json{{"email", nullptr}, {"password", "pw"}},
         email_prefix + "expected a string, found null"},
        {"email a boolean", json{{"email", true}, {"password", "pw"}},
         email_prefix + "expected a string, found a boolean"},
        {"email a number", json{{"email", 5}, {"password", "pw"}},
         email_prefix + "expected a string, found a number"},
        {"email an array", json{{"email", json::array()}, {"password", "pw"}},
         email_prefix + "expected a string, found an array"},
        {"email an object", json{{"email", json::object()}, {"password", "pw"}},
         email_prefix + "expected a string, found an object"},
        {"both wrong: the email is named", json{{"email", 1}, {"password", 2}},
         email_prefix + "expected a string, found a number"},
        {"password missing", json{{"email", "a@b"}}, password_prefix + "required key is missing"},
        {"password null", json{{"email", "a@b"}, {"password", nullptr}},
         password_prefix + "expected a string, found null"},
        {"password a number", json{{"email", "a@b"}, {"password", 1234}},
         password_prefix + "expected a string, found a number"},
        {"keys are case-sensitive", json{{"Email", "a@b"}, {"password", "pw"}},
         email_prefix + "required key is missing"},
    };
    // One world serves every case, because none of them sends a request.
    SignInWorld world;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(world.run(c.args).rejection(), c.expected);
    }
    EXPECT_TRUE(world.devstack->requests(devstack::kSignInWithPassword).empty());
    EXPECT_TRUE(world.shell.calls.empty());
    EXPECT_EQ(current_session(*world.state), std::nullopt);
}

// The sign-in succeeds but the mint fails. The session stays in memory and in the store, and the
// main window is not navigated. The rejection carries the function's error message or the offline
// text.
TEST(PasswordSignIn, AFailedSignOnAfterASignInKeepsTheSession) {
    const auto demo = devstack::demo_account();
    struct Case {
        const char* name;
        std::function<void(ServiceEndpoints&)> adjust;
        std::optional<devstack::Reply> mint_reply;
        std::string expected;
    };
    const Case cases[] = {
        {"the function refuses",
         {},
         devstack::Reply{500, R"({"error":{"message":"INTERNAL","status":"INTERNAL"}})"},
         "INTERNAL"},
        {"the function cannot be reached",
         [](ServiceEndpoints& e) { e.functions_origin = test::unreachable_origin(); }, std::nullopt,
         std::string(kOfflineText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInWorld world(c.adjust);
        if (c.mint_reply) {
            world.devstack->fail_next(devstack::kMint, *c.mint_reply);
        }

        testing::internal::CaptureStderr();
        const PageAnswer answer = world.run(credentials(demo.email, demo.password));
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer.rejection(), c.expected);

        // Signed in for this run and the next: memory and store both hold the session.
        const auto session = current_session(*world.state);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->uid, demo.uid);
        // Reading the session back from the store through the credential shows it was persisted.
        EXPECT_EQ(restore_session(world.shell.store, world.state->credential), session);
        EXPECT_EQ(world.main_url(), "(no main window)");
        EXPECT_TRUE(world.devstack->exchanges().empty());
        expect_no_secret(printed, {demo.password, session->id_token, session->refresh_token});
    }
}

// A store failure is printed with the store's error text, but the command still resolves. The
// session lives in memory only, and the dashboard still opens with a token.
TEST(PasswordSignIn, AStoreThatRefusesTheSessionStillSignsInForThisRun) {
    SignInWorld world;
    const auto demo = devstack::demo_account();
    world.shell.store.failure =
        shell::CredentialError{shell::CredentialError::Kind::StoreFailed, "keyring locked"};

    testing::internal::CaptureStderr();
    const PageAnswer answer = world.run(credentials(demo.email, demo.password));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer.resolved_with_null()) << answer.rejection();
    EXPECT_EQ(printed, "[zelo] could not keep the session: keyring locked\n");

    const auto session = current_session(*world.state);
    ASSERT_TRUE(session);
    EXPECT_EQ(world.stored(), std::nullopt);
    EXPECT_TRUE(world.main_url().starts_with(world.dashboard_origin + "/dashboard?zelo_auth_token="));
    // With no token in the URL, the empty fallback is skipped by expect_no_secret.
    expect_no_secret(printed, {demo.password, session->id_token, session->refresh_token,
                               auth_token_in(world.main_url()).value_or("")});
}

}  // namespace
}  // namespace zelo::account
