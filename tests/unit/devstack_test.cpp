// Tests of the service stand-ins through the program's own HTTP client on loopback: the exact answers and
// refusals of each service, token expiry and single use, scripting, the HTTP control endpoints and whom they
// answer, the state file that outlives a restart, stopping while an answer waits, and the zelo-devstack
// program itself.
#include "devstack/devstack.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/form_urlencoded.hpp"
#include "base/guarded.hpp"
#include "devstack/dashboard_files.hpp"
#include "devstack/timestamps.hpp"
#include "net/http_client.hpp"
#include "support/child_process.hpp"
#include "support/json_post.hpp"
#include "support/raw_http.hpp"
#include "support/temp_folder.hpp"
#include "support/test_home.hpp"

namespace zelo::devstack {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::post_json;
using test::raw_body;
using test::raw_header;
using test::raw_http;

// Drives an in-process Devstack and the built zelo-devstack program through the program's
// HttpClient, httplib and hand-written raw HTTP, then compares status lines, exact bodies and
// recorded requests. DevstackTest gives each test a fresh Devstack and client. Its helpers derive
// every service URL from the stack's origins and chain sign-in, mint and exchange, so later steps
// reuse tokens from earlier answers. Tests steer the stack through its methods or its /_devstack
// routes, and read back what it saw through requests() and exchanges(). DevstackProgramTest runs
// the program as a child on kernel-chosen ports in a private home, waits for its three ready lines
// and ends it with a signal.
constexpr const char* kWrongPassword = "not-the-password";

// A client creation error is recorded as a non-fatal failure and nullptr is returned. Both
// fixtures assert non-null in SetUp, so no test body runs with a missing client.
std::shared_ptr<HttpClient> make_client() {
    auto client = HttpClient::create({"ZeloTest/1.0"});
    if (!client)
        ADD_FAILURE() << client.error().message();
    return client ? *client : nullptr;
}

// Parsing with exceptions off turns a non-JSON body into a discarded value instead of a throw. The
// failure is recorded, and the discarded value is still returned, so the caller's comparison fails
// too rather than the test crashing.
json body_of(const HttpResponse& response) {
    json value = json::parse(response.body, nullptr, false);
    if (value.is_discarded())
        ADD_FAILURE() << "not JSON: " << response.body;
    return value;
}

// The refusal body of the identity toolkit, exactly as the real service writes it.
json identity_refusal(const std::string& code) {
    // The code string appears twice, as the top message and as the message of the single errors
    // entry. The HTTP code is always 400 whatever the reason, which is why every case in the
    // sign-in table expects a 400 status line.
    return {{"error",
             {{"code", 400},
              {"message", code},
              {"errors", json::array({{{"message", code}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
}

// The secure token service's refusal has a status member and no errors array, unlike
// identity_refusal. The account-disabled refusal to a refresh uses this same 400 shape.
json token_refusal(const std::string& code) {
    return {{"error", {{"code", 400}, {"message", code}, {"status", "INVALID_ARGUMENT"}}}};
}

// A wrong key and a missing key get this one body, with no hint of which it was. It carries both
// an errors array, with reason badRequest, and a status member.
json api_key_refusal() {
    const std::string message = "API key not valid. Please pass a valid API key.";
    return {
        {"error",
         {{"code", 400},
          {"message", message},
          {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", "badRequest"}}})},
          {"status", "INVALID_ARGUMENT"}}}};
}

// The query the program sends each pass: its 30 newest notifications.
json program_query() {
    // The collection "items" is read under the notifications/<uid> parent that query_url puts in
    // the path. Tests copy this body and change one member to vary direction, limit, order or
    // collection.
    return {{"structuredQuery",
             {{"from", json::array({{{"collectionId", "items"}}})},
              {"limit", 30},
              {"orderBy",
               json::array({{{"direction", "DESCENDING"}, {"field", {{"fieldPath", "createdAt"}}}}})}}}};
}

// A time as the database writes it: "2026-12-14T03:04:05.123456Z".
bool is_database_timestamp(const std::string& text) {
    // Each 'd' marks a position that must hold a digit, and every other character must match
    // exactly. That makes the length exactly 27 with six fractional digits. A time written with
    // one fractional digit is five characters short and fails the size check before any character
    // is looked at.
    constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (text.size() != kForm.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // The ternary picks the rule for position i: a digit where kForm has 'd', otherwise the
        // same character as kForm.
        if (kForm[i] == 'd' ? !digit : text[i] != kForm[i])
            return false;
    }
    return true;
}

// These are the callable function's refusal bodies, which have no code member. The mint route
// answers 401 with kUnauthenticated for any credential problem, and 400 with kBadRequest for a
// malformed request.
const json kUnauthenticated = {{"error", {{"message", "Unauthenticated"}, {"status", "UNAUTHENTICATED"}}}};
const json kBadRequest = {{"error", {{"message", "Bad Request"}, {"status", "INVALID_ARGUMENT"}}}};

// Members are initialised before SetUp runs, so every test starts with its own Devstack and
// HttpClient. The stack is held by unique_ptr so a test can destroy it, to see connections
// refused, or replace it, to simulate a restart on a state file. The helpers take URLs from the
// current stack, so a replaced stack is picked up automatically.
class DevstackTest : public ::testing::Test {
  protected:
    // An ASSERT in SetUp ends the test before its body, so no helper dereferences a null client.
    void SetUp() override { ASSERT_NE(client, nullptr); }

    std::string sign_in_url(const std::string& key) const {
        // The key is a parameter so tests can build the URL with a wrong key. The other helpers
        // always pass stack->web_api_key().
        return stack->identity_origin() + "/v1/accounts:signInWithPassword?key=" + key;
    }
    std::string token_url() const {
        return stack->identity_origin() + "/v1/token?key=" + stack->web_api_key();
    }
    std::string mint_url() const { return stack->functions_origin() + "/mintWebSSOToken"; }

    HttpResponse post(const std::string& url, const json& body, const std::string& bearer = {}) {
        return post_json(*client, url, body, bearer);
    }
    // The 20 s timeout stops a hung stack from stalling the suite. On a transport error the
    // failure is recorded and a default HttpResponse is returned, so callers compare statuses
    // instead of dereferencing an empty result.
    HttpResponse post_form(const std::string& url, const FormFields& fields) {
        auto response = client->post(url).form_body(fields).timeout_seconds(20).send();
        if (!response) {
            ADD_FAILURE() << response.error().message();
            return {};
        }
        return *response;
    }
    HttpResponse get(const std::string& url) {
        // Same pattern as post_form: a transport error becomes a recorded failure and an empty
        // response.
        auto response = client->get(url).timeout_seconds(20).send();
        if (!response) {
            ADD_FAILURE() << response.error().message();
            return {};
        }
        return *response;
    }

    HttpResponse sign_in(const std::string& email, const std::string& password) {
        return post(sign_in_url(stack->web_api_key()),
                    {{"email", email}, {"password", password}, {"returnSecureToken", true}});
    }
    // The demo account's sign-in answer; a failure to sign in fails the test.
    json sign_in_demo() {
        // EXPECT, not ASSERT, is used here because this is called from value-returning helpers. A
        // failed sign-in therefore returns the refusal body, whose missing idToken makes the next
        // step fail visibly.
        const HttpResponse response = sign_in(demo_account().email, demo_account().password);
        EXPECT_EQ(response.status, 200) << response.body;
        return body_of(response);
    }
    HttpResponse refresh(const std::string& refresh_token) {
        // The token is sent form-encoded, as the program sends it.
        // RefreshIssuesANewIdTokenAndRotatesTheRefreshToken checks that the recorded content type
        // and body match this encoding.
        return post_form(token_url(), {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
    }
    HttpResponse mint(const std::string& id_token) {
        // This is the callable-function shape: a data member holding an empty object, with the ID
        // token as bearer. The mint tests send the same body raw and expect it recorded byte for
        // byte as {"data":{}}.
        return post(mint_url(), {{"data", json::object()}}, id_token);
    }
    // A custom token for the demo account.
    std::string mint_demo() {
        // This chains two round trips: a demo sign-in for an ID token, then a mint with it. A
        // failure at either step is reported by the EXPECTs in sign_in_demo and here.
        const HttpResponse response = mint(sign_in_demo().value("idToken", ""));
        EXPECT_EQ(response.status, 200) << response.body;
        return body_of(response)["result"].value("customToken", "");
    }
    HttpResponse exchange(const std::string& token) {
        // Posts to the dashboard, not an identity service: the custom token is traded there for a
        // session cookie.
        return post(stack->dashboard_origin() + "/api/exchange", {{"token", token}});
    }
    std::string query_url(const std::string& uid, const std::string& project = "zelo-local") const {
        // The project defaults to "zelo-local". For uid demo-user-0001 the path ends in
        // ".../documents/notifications/demo-user-0001:runQuery". With the query's collection
        // "items", documents come back named ".../notifications/demo-user-0001/items/<id>".
        return stack->database_origin() + "/v1/projects/" + project +
               "/databases/(default)/documents/notifications/" + uid + ":runQuery";
    }
    HttpResponse run_query(const std::string& uid, const std::string& id_token,
                           const json& body = program_query()) {
        return post(query_url(uid), body, id_token);
    }
    // The ids of a query answer's documents, in the answer's order; a row without one fails the test.
    static std::vector<std::string> document_ids(const HttpResponse& response) {
        // Each id is the part of the document name after the last '/': ".../items/n-full" gives
        // "n-full". A row without a name still pushes a string, because rfind gives npos and npos
        // + 1 wraps to 0, so the list stays one entry per row. A body that is not an array counts
        // as no rows.
        std::vector<std::string> ids;
        const json rows = body_of(response);
        for (const json& row : rows.is_array() ? rows : json::array()) {
            const std::string name = row.contains("document") ? row["document"].value("name", "") : "";
            if (name.empty())
                ADD_FAILURE() << "a row without a document: " << row;
            ids.push_back(name.substr(name.rfind('/') + 1));
        }
        return ids;
    }

    // Constructed with default options, which keep no state file, so no state is carried between
    // tests unless a test passes with_state_file.
    std::unique_ptr<Devstack> stack = std::make_unique<Devstack>();
    std::shared_ptr<HttpClient> client = make_client();
};

bool is_base64url(std::string_view text) {
    // Only the URL-safe alphabet, without '=' padding, is accepted. Empty text is refused, so
    // "a..b" and a trailing dot both fail.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// Three base64url parts, as a JWT has.
bool looks_like_jwt(std::string_view token) {
    // With no dot at all both finds give npos and the result is false. A fourth part cannot hide
    // in the last piece, because is_base64url refuses '.'. For example "aa.bb.cc" passes and
    // "aa.bb" does not.
    const size_t first_dot = token.find('.');
    const size_t second_dot = token.find('.', first_dot + 1);
    return first_dot != std::string_view::npos && second_dot != std::string_view::npos &&
           is_base64url(token.substr(0, first_dot)) &&
           is_base64url(token.substr(first_dot + 1, second_dot - first_dot - 1)) &&
           is_base64url(token.substr(second_dot + 1));
}

// The session named by the Set-Cookie header of a raw response, when the header has exactly the attributes
// the dashboard sets; empty otherwise.
std::string session_from(const std::string& response) {
    // The leading CRLF ties the match to the start of a header line, so a body mentioning the
    // cookie cannot match.
    const std::string prefix = "\r\nSet-Cookie: devstack_session=";
    // The attributes must follow the value exactly in this order, spacing and case. Any extra or
    // reordered attribute makes the result empty.
    const std::string attributes = "; Path=/; HttpOnly; SameSite=Lax\r\n";
    const size_t start = response.find(prefix);
    // An npos from the prefix search is carried through unchanged so the single check below covers
    // both misses. Otherwise end is the first ';' after the value.
    const size_t end = start == std::string::npos ? start : response.find(';', start + prefix.size());
    if (end == std::string::npos || response.compare(end, attributes.size(), attributes) != 0)
        return {};
    // For "...devstack_session=AbC_1; Path=/; HttpOnly; SameSite=Lax\r\n" this takes "AbC_1". A
    // value with characters outside base64url gives an empty session.
    const std::string session = response.substr(start + prefix.size(), end - start - prefix.size());
    return is_base64url(session) ? session : std::string();
}

TEST_F(DevstackTest, SignInAnswersTheVerifyPasswordShape) {
    // With the refresh test's default answer of "3600", setting 120 here shows that expiresIn
    // follows the configured lifetime and is written as a string.
    stack->set_token_lifetime(120s);
    // The email compare ignores case; the answer carries the stored, lower-cased address.
    const HttpResponse response = sign_in("Demo@ZELO.test", "zelo-demo");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.header("Content-Type"), "application/json; charset=UTF-8");
    json answer = body_of(response);
    const std::string id_token = answer.value("idToken", "");
    const std::string refresh_token = answer.value("refreshToken", "");
    EXPECT_TRUE(looks_like_jwt(id_token)) << id_token;
    EXPECT_GT(refresh_token.size(), 100u);
    // Both tokens are random, so they are removed and checked only for form. nlohmann::json
    // compares objects by content, so member order does not matter in the comparison below.
    answer.erase("idToken");
    answer.erase("refreshToken");
    EXPECT_EQ(answer, json({{"kind", "identitytoolkit#VerifyPasswordResponse"},
                            {"localId", "demo-user-0001"},
                            {"email", "demo@zelo.test"},
                            {"displayName", ""},
                            {"registered", true},
                            {"expiresIn", "120"}}));

    // A second sign-in gets tokens of its own.
    const json again = sign_in_demo();
    EXPECT_NE(again.value("idToken", ""), id_token);
    EXPECT_NE(again.value("refreshToken", ""), refresh_token);

    // The request log keeps what the client sent, not what the stack normalised: the mixed-case
    // email appears as typed, while the answer above carried the lowercased one.
    const std::vector<SeenRequest> seen = stack->requests(kSignInWithPassword);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].route, kSignInWithPassword);
    EXPECT_EQ(seen[0].query, "key=" + stack->web_api_key());
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(json::parse(seen[0].body),
              json({{"email", "Demo@ZELO.test"}, {"password", "zelo-demo"}, {"returnSecureToken", true}}));
    EXPECT_TRUE(stack->requests(kRefresh).empty());
}

TEST_F(DevstackTest, SignInRefusalsCarryTheRealCodes) {
    // Each case runs against its own Devstack, so a setup such as a disabled demo account or
    // revealed enumeration affects only that case.
    struct Case {
        const char* name;
        std::function<void(Devstack&)> setup;
        std::string key;  // empty: no key at all
        std::string body;
        json expected;
    };
    // This is read from the fixture's stack. Every Devstack in the loop must accept the same key,
    // since each case's request is sent to a different instance.
    const std::string key = stack->web_api_key();
    const auto body = [](const json& value) { return value.dump(); };
    const json demo_with = {{"email", "demo@zelo.test"}, {"returnSecureToken", true}};
    const auto demo_password = [&](const json& password) {
        json value = demo_with;
        value["password"] = password;
        return value.dump();
    };
    const auto with_email = [](const json& email) {
        return json({{"email", email}, {"password", "zelo-demo"}, {"returnSecureToken", true}}).dump();
    };
    const auto no_setup = [](Devstack&) {};
    const auto protection_off = [](Devstack& devstack) {
        devstack.set_email_enumeration(EmailEnumeration::Revealed);
    };
    const auto disable_demo = [](Devstack& devstack) {
        Account demo = demo_account();
        demo.disabled = true;
        devstack.add_account(demo);
    };
    const std::vector<Case> cases = {
        {"wrong key", no_setup, "AIzaWrong", demo_password("zelo-demo"), api_key_refusal()},
        {"no key", no_setup, "", demo_password("zelo-demo"), api_key_refusal()},
        {"body not JSON", no_setup, key, "email=demo@zelo.test", identity_refusal("INVALID_EMAIL")},
        {"body an array", no_setup, key, "[]", identity_refusal("INVALID_EMAIL")},
        {"email missing", no_setup, key, body({{"password", "zelo-demo"}}),
         identity_refusal("INVALID_EMAIL")},
        {"email a number", no_setup, key, with_email(7), identity_refusal("INVALID_EMAIL")},
        {"email empty", no_setup, key, with_email(""), identity_refusal("INVALID_EMAIL")},
        {"email without @", no_setup, key, with_email("demo.zelo.test"), identity_refusal("INVALID_EMAIL")},
        {"email with a space", no_setup, key, with_email(" demo@zelo.test"),
         identity_refusal("INVALID_EMAIL")},
        {"email with an empty label", no_setup, key, with_email("demo@zelo..test"),
         identity_refusal("INVALID_EMAIL")},
        // The email is judged first.
        {"both missing", no_setup, key, "{}", identity_refusal("INVALID_EMAIL")},
        {"password missing", no_setup, key, demo_with.dump(), identity_refusal("MISSING_PASSWORD")},
        {"password empty", no_setup, key, demo_password(""), identity_refusal("MISSING_PASSWORD")},
        {"unknown email", no_setup, key, with_email("nobody@zelo.test"),
         identity_refusal("INVALID_LOGIN_CREDENTIALS")},
        {"wrong password", no_setup, key, demo_password(kWrongPassword),
         identity_refusal("INVALID_LOGIN_CREDENTIALS")},
        // Spaces are part of a password.
        {"password with a trailing space", no_setup, key, demo_password("zelo-demo "),
         identity_refusal("INVALID_LOGIN_CREDENTIALS")},
        {"password in another case", no_setup, key, demo_password("ZELO-DEMO"),
         identity_refusal("INVALID_LOGIN_CREDENTIALS")},
        {"unknown email, protection off", protection_off, key, with_email("nobody@zelo.test"),
         identity_refusal("EMAIL_NOT_FOUND")},
        {"wrong password, protection off", protection_off, key, demo_password(kWrongPassword),
         identity_refusal("INVALID_PASSWORD")},
        {"disabled account", disable_demo, key, demo_password("zelo-demo"),
         identity_refusal("USER_DISABLED")},
        // Only whoever knows the password learns that the account is disabled.
        {"disabled account, wrong password", disable_demo, key, demo_password(kWrongPassword),
         identity_refusal("INVALID_LOGIN_CREDENTIALS")},
    };
    // A fresh Devstack per case also keeps the five-failure lockout from building up over the
    // wrong-password cases. Those cases together send more than five bad passwords for the demo
    // account, and would otherwise turn into TOO_MANY_ATTEMPTS refusals.
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        Devstack devstack;
        test_case.setup(devstack);
        // The raw body goes out as it is, JSON or not.
        const std::string request = "POST /v1/accounts:signInWithPassword" +
                                    (test_case.key.empty() ? std::string() : "?key=" + test_case.key) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Connection: close\r\nContent-Length: " +
                                    std::to_string(test_case.body.size()) + "\r\n\r\n" + test_case.body;
        const std::string response = raw_http(devstack.identity_origin(), request);
        // The trailing space in "400 " keeps a longer status code from matching. ASSERT stops the
        // loop at the first case whose status is wrong.
        ASSERT_TRUE(response.starts_with("HTTP/1.1 400 ")) << response;
        EXPECT_EQ(raw_body(response), test_case.expected);
        // Every refusal, including a wrong or missing key, is still logged exactly once under the
        // route.
        EXPECT_EQ(devstack.requests(kSignInWithPassword).size(), 1u);
    }
}

TEST_F(DevstackTest, FiveWrongPasswordsLockTheAccountUntilItIsReplaced) {
    const std::string too_many =
        "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled due to many "
        "failed "
        "login attempts. You can immediately restore it by resetting your password or you can try again "
        "later.";
    // An empty uid makes the stack generate one. This second account shows the lock is kept per
    // account, not for the whole service.
    stack->add_account({"", "other@zelo.test", "other-password", false});

    // A good sign-in starts the count afresh.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sign_in("demo@zelo.test", kWrongPassword).status, 400);
    sign_in_demo();
    // The fifth consecutive failure itself is still answered INVALID_LOGIN_CREDENTIALS. The lock
    // shows only from the next attempt on.
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE("wrong password " + std::to_string(i));
        EXPECT_EQ(body_of(sign_in("demo@zelo.test", kWrongPassword)),
                  identity_refusal("INVALID_LOGIN_CREDENTIALS"));
    }
    // Locked: even the right password, in any case of the address, is refused.
    EXPECT_EQ(body_of(sign_in("demo@zelo.test", "zelo-demo")), identity_refusal(too_many));
    EXPECT_EQ(body_of(sign_in("DEMO@zelo.test", kWrongPassword)), identity_refusal(too_many));
    // Other accounts are not affected.
    EXPECT_EQ(sign_in("other@zelo.test", "other-password").status, 200);

    // Replacing the account (a password reset) unlocks it.
    stack->add_account({"", "demo@zelo.test", "new-password", false});
    const HttpResponse after_reset = sign_in("demo@zelo.test", "new-password");
    ASSERT_EQ(after_reset.status, 200) << after_reset.body;
    EXPECT_EQ(body_of(after_reset).value("localId", ""), "demo-user-0001");
}

TEST_F(DevstackTest, AddedAccountsReplaceTheirNamesakes) {
    const std::string uid = stack->add_account({"", "New.User@Zelo.Test", "pass word", false});
    // Generated uids are 28 characters long, the same length the accounts control route returns in
    // ControlEndpointsScriptAndInspectOverHttp.
    EXPECT_EQ(uid.size(), 28u);
    json answer = body_of(sign_in("new.user@zelo.test", "pass word"));
    EXPECT_EQ(answer.value("localId", ""), uid);
    // The mixed-case address was stored lowercased, and sign-in with the lowercased form finds it.
    EXPECT_EQ(answer.value("email", ""), "new.user@zelo.test");

    // Same uid, new email: the old address no longer signs in.
    EXPECT_EQ(stack->add_account({uid, "renamed@zelo.test", "pass word", false}), uid);
    EXPECT_EQ(sign_in("new.user@zelo.test", "pass word").status, 400);
    EXPECT_EQ(body_of(sign_in("renamed@zelo.test", "pass word")).value("localId", ""), uid);
}

TEST_F(DevstackTest, RefreshIssuesANewIdTokenAndRotatesTheRefreshToken) {
    const json signed_in = sign_in_demo();
    const std::string first_refresh = signed_in.value("refreshToken", "");

    const HttpResponse response = refresh(first_refresh);
    ASSERT_EQ(response.status, 200) << response.body;
    json answer = body_of(response);
    // The token endpoint answers in snake_case (id_token, refresh_token), unlike the camelCase of
    // the sign-in answer.
    const std::string id_token = answer.value("id_token", "");
    const std::string second_refresh = answer.value("refresh_token", "");
    EXPECT_TRUE(looks_like_jwt(id_token));
    // access_token and id_token carry the same value.
    EXPECT_EQ(answer.value("access_token", ""), id_token);
    EXPECT_NE(id_token, signed_in.value("idToken", ""));
    EXPECT_FALSE(second_refresh.empty());
    EXPECT_NE(second_refresh, first_refresh);
    for (const char* key : {"access_token", "id_token", "refresh_token"})
        answer.erase(key);
    // With no lifetime set, the default of 3600 seconds shows here, as a string.
    EXPECT_EQ(answer, json({{"expires_in", "3600"},
                            {"token_type", "Bearer"},
                            {"user_id", "demo-user-0001"},
                            {"project_id", "zelo-local"}}));

    const std::vector<SeenRequest> seen = stack->requests(kRefresh);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
    // The token is compared unescaped, which holds only while the refresh token has no characters
    // that form encoding would change.
    EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=" + first_refresh);

    // The old refresh token stays valid; the new one works; the new ID token is good for minting.
    EXPECT_EQ(refresh(first_refresh).status, 200);
    // A lifetime change affects tokens issued after it, so the refresh answer below reports "60".
    stack->set_token_lifetime(60s);
    const HttpResponse from_second = refresh(second_refresh);
    ASSERT_EQ(from_second.status, 200);
    EXPECT_EQ(body_of(from_second).value("expires_in", ""), "60");
    EXPECT_EQ(mint(id_token).status, 200);

    // The real service also takes the fields as JSON.
    const HttpResponse as_json =
        post(token_url(), {{"grant_type", "refresh_token"}, {"refresh_token", second_refresh}});
    EXPECT_EQ(as_json.status, 200) << as_json.body;
}

TEST_F(DevstackTest, RefreshRefusalsCarryTheRealCodes) {
    const std::string refresh_token = sign_in_demo().value("refreshToken", "");
    struct Case {
        const char* name;
        std::string url;
        std::string content_type;
        std::string body;
        json expected;
    };
    // The valid URL, reused by the cases that differ only in body or content type.
    const std::string url = token_url();
    const std::string form = "application/x-www-form-urlencoded";
    const std::vector<Case> cases = {
        {"wrong key", stack->identity_origin() + "/v1/token?key=AIzaWrong", form,
         "grant_type=refresh_token&refresh_token=" + refresh_token, api_key_refusal()},
        {"no key", stack->identity_origin() + "/v1/token", form,
         "grant_type=refresh_token&refresh_token=" + refresh_token, api_key_refusal()},
        {"no refresh token", url, form, "grant_type=refresh_token", token_refusal("MISSING_REFRESH_TOKEN")},
        {"empty refresh token", url, form,
         "grant_type=refresh_token&refresh_token=", token_refusal("MISSING_REFRESH_TOKEN")},
        {"other grant type", url, form, "grant_type=password&refresh_token=" + refresh_token,
         token_refusal("INVALID_GRANT_TYPE")},
        {"no grant type", url, form, "refresh_token=" + refresh_token, token_refusal("INVALID_GRANT_TYPE")},
        {"unknown refresh token", url, form, "grant_type=refresh_token&refresh_token=AMf-vBmadeup",
         token_refusal("INVALID_REFRESH_TOKEN")},
        {"an ID token in its place", url, form,
         "grant_type=refresh_token&refresh_token=" + sign_in_demo().value("idToken", ""),
         token_refusal("INVALID_REFRESH_TOKEN")},
        {"plain text body", url, "text/plain", "grant_type=refresh_token&refresh_token=" + refresh_token,
         token_refusal("INVALID_ARGUMENT")},
        {"JSON that is not an object", url, "application/json", "[1]", token_refusal("INVALID_ARGUMENT")},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // The raw request needs the path and query only, so the identity origin is cut from the
        // front of each case's URL.
        const std::string path = test_case.url.substr(stack->identity_origin().size());
        const std::string response = raw_http(
            stack->identity_origin(),
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + test_case.content_type +
                "\r\nConnection: close\r\nContent-Length: " + std::to_string(test_case.body.size()) +
                "\r\n\r\n" + test_case.body);
        ASSERT_TRUE(response.starts_with("HTTP/1.1 400 ")) << response;
        EXPECT_EQ(raw_body(response), test_case.expected);
    }

    // An account disabled after its sign-in can no longer refresh.
    Account demo = demo_account();
    demo.disabled = true;
    // The refresh checks the account's state at refresh time, so disabling it after sign-in is
    // enough to refuse a token issued while it was enabled.
    stack->add_account(demo);
    EXPECT_EQ(body_of(refresh(refresh_token)), token_refusal("USER_DISABLED"));
}

TEST_F(DevstackTest, MintNeedsACurrentIdTokenAndACallableRequest) {
    const std::string id_token = sign_in_demo().value("idToken", "");
    // Tokens take the lifetime in force when they are issued, so id_token keeps the default while
    // the next one gets zero.
    stack->set_token_lifetime(0s);
    // Lifetime 0: expired the moment it is issued.
    const std::string expired_at_once = sign_in_demo().value("idToken", "");
    stack->set_token_lifetime(3600s);
    const std::string expires_later = sign_in_demo().value("idToken", "");
    // expires_later was issued with 3600 s, and the clock is moved exactly 3600 s. Its refusal
    // below shows a token is already invalid at the instant of its expiry, not one tick later.
    // id_token, issued earlier with the default lifetime, runs out as well.
    stack->advance_clock(3600s);  // `expires_later` has just run out; `id_token` too
    const std::string current = sign_in_demo().value("idToken", "");
    struct Case {
        const char* name;
        std::string authorization;  // empty: none
        std::string content_type;
        std::string body;
        int status;
        json expected;
    };
    const std::string callable = R"({"data":{}})";
    const std::string json_type = "application/json";
    // A caller problem gives 401 with kUnauthenticated, and a malformed request gives 400 with
    // kBadRequest. The last case has both problems, and the 400 shows which check comes first.
    const std::vector<Case> cases = {
        {"no bearer", "", json_type, callable, 401, kUnauthenticated},
        {"another scheme", "Basic " + current, json_type, callable, 401, kUnauthenticated},
        {"unknown token", "Bearer eyJmade.up.token", json_type, callable, 401, kUnauthenticated},
        {"expired at once", "Bearer " + expired_at_once, json_type, callable, 401, kUnauthenticated},
        {"expired by the clock", "Bearer " + expires_later, json_type, callable, 401, kUnauthenticated},
        {"first token expired too", "Bearer " + id_token, json_type, callable, 401, kUnauthenticated},
        {"a refresh token", "Bearer AMf-vBnotanidtoken", json_type, callable, 401, kUnauthenticated},
        {"not JSON", "Bearer " + current, "text/plain", callable, 400, kBadRequest},
        {"no data member", "Bearer " + current, json_type, R"({"date":{}})", 400, kBadRequest},
        {"body not an object", "Bearer " + current, json_type, "[]", 400, kBadRequest},
        {"body not JSON", "Bearer " + current, json_type, "data", 400, kBadRequest},
        // The request's form is judged before the caller.
        {"bad request without bearer", "", json_type, "{}", 400, kBadRequest},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::string request =
            "POST /mintWebSSOToken HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + test_case.content_type +
            "\r\nConnection: close\r\n";
        // The Authorization header is added only when the case has one, so "no bearer" sends no
        // header at all rather than an empty one.
        if (!test_case.authorization.empty())
            request += "Authorization: " + test_case.authorization + "\r\n";
        request += "Content-Length: " + std::to_string(test_case.body.size()) + "\r\n\r\n" + test_case.body;
        const std::string response = raw_http(stack->functions_origin(), request);
        // Status and body are matched for each case. The body comparison uses raw_body on the raw
        // response text.
        ASSERT_TRUE(response.starts_with("HTTP/1.1 " + std::to_string(test_case.status) + " ")) << response;
        EXPECT_EQ(raw_body(response), test_case.expected);
    }

    const HttpResponse good = mint(current);
    ASSERT_EQ(good.status, 200) << good.body;
    const json answer = body_of(good);
    ASSERT_TRUE(answer["result"].is_object());
    const std::string custom_token = answer["result"].value("customToken", "");
    EXPECT_TRUE(looks_like_jwt(custom_token));
    // The whole answer is compared exactly, so an extra member beside result or customToken would
    // fail.
    EXPECT_EQ(answer, json({{"result", {{"customToken", custom_token}}}}));
    // A second mint gives a token of its own.
    EXPECT_NE(body_of(mint(current))["result"].value("customToken", ""), custom_token);

    const std::vector<SeenRequest> seen = stack->requests(kMint);
    // Every raw case above plus the two successful mints are in the log. The sign-ins are logged
    // under their own route and do not count here.
    ASSERT_EQ(seen.size(), cases.size() + 2);
    EXPECT_EQ(seen.back().authorization, "Bearer " + current);
    EXPECT_EQ(seen.back().body, callable);
}

TEST_F(DevstackTest, ACustomTokenSignsTheDashboardInOnceAndIsRecorded) {
    const std::string token = mint_demo();
    const std::string request_head =
        "POST /api/exchange HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nConnection: close\r\n";
    const std::string body = json({{"token", token}}).dump();
    const std::string first =
        raw_http(stack->dashboard_origin(),
                 request_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
    // The session is taken from the raw Set-Cookie header, so the cookie's exact attributes are
    // checked as well as its presence.
    const std::string session = session_from(first);
    ASSERT_FALSE(session.empty()) << first;
    EXPECT_EQ(raw_body(first), json({{"uid", "demo-user-0001"}, {"email", "demo@zelo.test"}}));

    // Used once: the same token again, and a made-up one, are refused.
    const HttpResponse again = exchange(token);
    // A second use of an accepted token gets 401 with a plain {"error":"invalid token"} body, not
    // the identity service's error shape.
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(body_of(again), json({{"error", "invalid token"}}));
    EXPECT_EQ(exchange("eyJmade.up.token").status, 401);
    // header() yields an optional. It is empty here, so a refused exchange sets no cookie at all.
    EXPECT_FALSE(exchange(token).header("Set-Cookie"));

    // The session cookie names the user; without it nobody is signed in.
    const std::string me_request = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const std::string me =
        raw_http(stack->dashboard_origin(),
                 me_request + "Cookie: theme=dark; devstack_session=" + session + "\r\n\r\n");
    ASSERT_TRUE(me.starts_with("HTTP/1.1 200 ")) << me;
    EXPECT_EQ(raw_body(me), json({{"uid", "demo-user-0001"}, {"email", "demo@zelo.test"}}));
    EXPECT_TRUE(raw_http(stack->dashboard_origin(), me_request + "\r\n").starts_with("HTTP/1.1 401 "));
    EXPECT_TRUE(raw_http(stack->dashboard_origin(), me_request + "Cookie: devstack_session=forged\r\n\r\n")
                    .starts_with("HTTP/1.1 401 "));

    const std::vector<Exchange> exchanges = stack->exchanges();
    // Four attempts are logged: the accepted one, the repeat, the made-up token, and the repeat at
    // the Set-Cookie check. Every attempt is recorded, accepted or not.
    ASSERT_EQ(exchanges.size(), 4u);
    EXPECT_EQ(exchanges[0].token, token);
    EXPECT_EQ(exchanges[0].uid, "demo-user-0001");
    EXPECT_EQ(exchanges[0].email, "demo@zelo.test");
    EXPECT_TRUE(exchanges[0].accepted);
    EXPECT_EQ(exchanges[1].token, token);
    EXPECT_EQ(exchanges[1].uid, "demo-user-0001");
    EXPECT_FALSE(exchanges[1].accepted);
    EXPECT_EQ(exchanges[2].token, "eyJmade.up.token");
    // A token the stack never minted has no known user, so its uid is empty. The repeated genuine
    // token still names its user.
    EXPECT_EQ(exchanges[2].uid, "");
    EXPECT_FALSE(exchanges[2].accepted);
    EXPECT_EQ(stack->requests(kExchange).size(), 4u);
}

TEST_F(DevstackTest, ACustomTokenExpiresAfterFiveMinutes) {
    const std::string kept_4_59 = mint_demo();
    const std::string kept_5_00 = mint_demo();
    // Both tokens were minted at the same clock time. After 299 s the first is accepted. One more
    // second brings the total to 300 s, and the second is refused, so a custom token is refused
    // from exactly 300 s after minting.
    stack->advance_clock(299s);
    EXPECT_EQ(exchange(kept_4_59).status, 200);
    stack->advance_clock(1s);
    EXPECT_EQ(exchange(kept_5_00).status, 401);
    ASSERT_EQ(stack->exchanges().size(), 2u);
    EXPECT_FALSE(stack->exchanges()[1].accepted);
    // An expired but genuine token is still logged with its user.
    EXPECT_EQ(stack->exchanges()[1].uid, "demo-user-0001");
}

TEST_F(DevstackTest, ScriptedRepliesAreUsedOnceEachInOrder) {
    // Replies queue per route and are used first in, first out. The Reply fields filled here are
    // status, body, content type, delay and whether to close without replying.
    stack->fail_next(kSignInWithPassword, Reply{503, "", "text/plain", 0ms, false});
    stack->fail_next(kSignInWithPassword,
                     Reply{200, R"({"localId":"scripted"})", "application/json", 0ms, false});
    stack->fail_next(kMint, Reply{500, R"({"error":{"message":"INTERNAL","status":"INTERNAL"}})"});

    const HttpResponse first = sign_in("demo@zelo.test", "zelo-demo");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, "");
    EXPECT_EQ(first.header("Content-Type"), "text/plain");
    // The wrong password still gets the scripted 200: a queued reply is sent without the stack's
    // own checks running.
    const HttpResponse second = sign_in("demo@zelo.test", kWrongPassword);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"localId":"scripted"})");
    // The queue is empty: the stand-in answers for itself again, and the scripted replies counted no failure.
    const json third = sign_in_demo();
    EXPECT_EQ(third.value("localId", ""), "demo-user-0001");
    // Scripted answers are logged like any other request, so three sign-ins appear.
    EXPECT_EQ(stack->requests(kSignInWithPassword).size(), 3u);

    // The mint script waited for its own route.
    const HttpResponse minted = mint(third.value("idToken", ""));
    EXPECT_EQ(minted.status, 500);
    EXPECT_EQ(mint(third.value("idToken", "")).status, 200);

    // A scripted exchange does not use up the token.
    const std::string token = mint_demo();
    // A scripted exchange leaves the token unused, and it is not added to exchanges(): only the
    // later real exchange is.
    stack->fail_next(kExchange, Reply{502, "bad gateway", "text/plain"});
    EXPECT_EQ(exchange(token).status, 502);
    EXPECT_EQ(exchange(token).status, 200);
    EXPECT_EQ(stack->exchanges().size(), 1u);
}

TEST_F(DevstackTest, AScriptedHangUpClosesTheConnectionWithoutAReply) {
    Reply hang_up;
    hang_up.close_without_reply = true;
    stack->fail_next(kRefresh, hang_up);
    // This request is sent directly rather than through refresh(), so the failed result can be
    // inspected instead of being recorded as a test failure.
    const auto response =
        client->post(token_url()).form_body({{"grant_type", "refresh_token"}, {"refresh_token", "x"}}).send();
    ASSERT_FALSE(response);
    // The connection was accepted and then closed. Neither a connect failure nor a timeout fits,
    // so the client must report some other transport error.
    EXPECT_FALSE(response.error().is_connect_failure());
    EXPECT_FALSE(response.error().is_timeout());
    EXPECT_EQ(stack->requests(kRefresh).size(), 1u);
    // The next request is answered as usual.
    EXPECT_EQ(refresh("x").status, 400);
}

TEST_F(DevstackTest, DelaysHoldAnswersBack) {
    stack->set_delay(kSignInWithPassword, 150ms);
    Reply delayed{503, "", "text/plain"};
    delayed.delay = 150ms;
    stack->fail_next(kSignInWithPassword, delayed);
    // Both delays add up for the scripted reply.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sign_in("demo@zelo.test", "zelo-demo").status, 503);
    // The route delay of 150 ms and the reply's own 150 ms are both served, so the scripted answer
    // takes at least 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    const auto second_start = std::chrono::steady_clock::now();
    EXPECT_EQ(sign_in("demo@zelo.test", "zelo-demo").status, 200);
    // The queue is empty now, and the route's 150 ms delay alone still holds back the real answer.
    EXPECT_GE(std::chrono::steady_clock::now() - second_start, 150ms);
    // Other routes are not held back, and a delay of 0 ends the holding back.
    EXPECT_EQ(refresh("x").status, 400);
    stack->set_delay(kSignInWithPassword, 0ms);
    EXPECT_EQ(sign_in("demo@zelo.test", "zelo-demo").status, 200);
}

TEST_F(DevstackTest, StoppingWhileAnAnswerWaitsEndsItWithoutAReply) {
    for (const bool scripted : {false, true}) {
        SCOPED_TRACE(scripted ? "a scripted reply's delay" : "the route's delay");
        auto devstack = std::make_unique<Devstack>();
        // One pass delays through the scripted reply, the other through the route. Stopping has to
        // cut both kinds of wait short.
        if (scripted)
            devstack->fail_next(kMint, Reply{200, "{}", "application/json", 1h, false});
        else
            devstack->set_delay(kMint, 1h);
        const std::string url = devstack->functions_origin() + "/mintWebSSOToken";
        // The request runs on another thread because this thread must destroy the stack while the
        // answer is held back. Sixty seconds is far longer than the test should take, yet far
        // shorter than the hour.
        auto pending = std::async(std::launch::async, [this, url] {
            return client->post(url).json_body({{"data", json::object()}}).timeout_seconds(60).send();
        });
        // The loop polls every 5 ms, up to 2000 times or 10 s, until the request is logged, which
        // shows the stack is already holding the answer when it is destroyed.
        for (int i = 0; i < 2000 && devstack->requests(kMint).empty(); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(devstack->requests(kMint).empty()) << "the stand-in saw no request within 10 s";
        devstack.reset();  // must not wait out the hour
        const auto result = pending.get();
        ASSERT_FALSE(result) << result->status;
        // The request must end because the connection is closed, not because the client's 60 s
        // timeout ran out.
        EXPECT_FALSE(result.error().is_timeout());
    }
}

TEST_F(DevstackTest, ADestroyedDevstackRefusesConnections) {
    const std::string url = sign_in_url(stack->web_api_key());
    sign_in_demo();  // leaves an idle keep-alive connection behind
    stack.reset();
    const auto response =
        client->post(url).json_body({{"email", "demo@zelo.test"}}).timeout_seconds(20).send();
    ASSERT_FALSE(response);
    // A connect failure, not a read error on the old connection, shows the listener itself is gone
    // and not only the idle connection dropped.
    EXPECT_TRUE(response.error().is_connect_failure()) << response.error().message();
}

TEST_F(DevstackTest, ATakenPortIsReportedWithItsService) {
    Ports taken;
    taken.identity = static_cast<std::uint16_t>(std::stoi(stack->identity_origin().substr(17)));
    // start reports the error as a value naming the service, port and system reason, while the
    // constructor throws instead.
    const auto second = Devstack::start(taken);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().service, "identity toolkit and secure token");
    EXPECT_EQ(second.error().port, taken.identity);
    EXPECT_EQ(second.error().reason, "Address already in use");
    EXPECT_EQ(second.error().message(),
              "cannot listen on " + stack->identity_origin().substr(7) +
                  " for the identity toolkit and secure token service: Address already "
                  "in use");
    EXPECT_THROW(Devstack{taken}, std::runtime_error);
    // The first one still answers.
    sign_in_demo();
}

// The start tag of the element with `id` in a page ("<a id=... href=...>"); empty when there is none.
std::string element_tag(const std::string& page, const std::string& id) {
    // The leading space keeps a longer id ending in the same text from matching. The search then
    // goes back to the '<' and forward to the '>'. For `<a id="x" href="/y">` the whole start tag
    // is returned. Only the first element with the id is seen.
    const size_t at = page.find(" id=\"" + id + "\"");
    const size_t start = at == std::string::npos ? at : page.rfind('<', at);
    const size_t end = start == std::string::npos ? start : page.find('>', at);
    return end == std::string::npos ? std::string() : page.substr(start, end + 1 - start);
}

// The text right after that start tag, up to the next tag.
std::string element_text(const std::string& page, const std::string& id) {
    const std::string tag = element_tag(page, id);
    // The tag's first occurrence in the page is found again to know where its text starts. The
    // text runs to the next '<', or to the end of the page when none follows.
    const size_t start = tag.empty() ? std::string::npos : page.find(tag) + tag.size();
    return start == std::string::npos ? std::string() : page.substr(start, page.find('<', start) - start);
}

// A time of the test's choosing, to the microsecond.
std::chrono::system_clock::time_point december_14(std::chrono::microseconds since_midnight) {
    using namespace std::chrono;
    // This is midnight UTC of the tests' fixed day plus the offset, cast to the system clock's
    // tick, so microsecond offsets survive exactly.
    return time_point_cast<system_clock::duration>(sys_days{year{2026} / December / 14} + since_midnight);
}

TEST_F(DevstackTest, RunQueryAnswersRowsInTheRestShapeNewestFirst) {
    const std::string id_token = sign_in_demo().value("idToken", "");
    const std::string uid = demo_account().uid;
    // The fields run as id, agent id, agent name, project slug, message, read, creation time and
    // whether createdAt is written at all.
    NotificationSeed full{"n-full",
                          "agent-1",
                          "Research assistant",
                          "proj",
                          "Found 3 papers",
                          false,
                          december_14(3h + 4min + 5s + 123456us),
                          CreatedAtField::Present};
    stack->add_notification(uid, full);
    stack->add_notification(uid,
                            {"n-read", "a2", "", "", "done", true, december_14(5h), CreatedAtField::Present});
    // Equal times: the names decide, in the query's direction.
    stack->add_notification(uid,
                            {"n-tie-a", "", "", "", "", false, december_14(4h), CreatedAtField::Present});
    stack->add_notification(uid,
                            {"n-tie-b", "", "", "", "", false, december_14(4h), CreatedAtField::Present});
    // This document has no createdAt field, so it has nothing to sort by in a query ordered on
    // that field.
    stack->add_notification(uid, {"n-undated", "", "", "", "", false, std::nullopt, CreatedAtField::Missing});
    // Same day as n-read but a later hour. It belongs to another user and must never appear in the
    // demo user's answers.
    stack->add_notification("someone-else",
                            {"n-other", "", "", "", "", false, december_14(6h), CreatedAtField::Present});

    const HttpResponse response = run_query(uid, id_token);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_TRUE(response.header("Content-Type").value_or("").starts_with("application/json"));
    // The descending order by createdAt is n-read at 5 h, the two 4 h ties with n-tie-b before
    // n-tie-a, and n-full at 3 h. n-undated drops out of the ordered query and n-other belongs to
    // another uid.
    EXPECT_EQ(document_ids(response), std::vector<std::string>({"n-read", "n-tie-b", "n-tie-a", "n-full"}));
    const json rows = body_of(response);
    ASSERT_EQ(rows.size(), 4u);
    // Index 3 is n-full, the oldest, whose fields are all set.
    const json& row = rows[3];
    const std::string read_time = row.value("readTime", "");
    EXPECT_TRUE(is_database_timestamp(read_time)) << read_time;
    const std::string written = row["document"].value("createTime", "");
    EXPECT_TRUE(is_database_timestamp(written)) << written;
    // A document written once has the same update and create time.
    EXPECT_EQ(row["document"].value("updateTime", ""), written);
    // Everything else of the row, exactly, with members in the order the service writes them.
    const std::string expected =
        R"({"document":{"name":"projects/zelo-local/databases/(default)/documents/notifications/demo-user-0001/)"
        R"(items/n-full","fields":{"agentId":{"stringValue":"agent-1"},"agentName":{"stringValue":)"
        R"("Research assistant"},"createdAt":{"timestampValue":"2026-12-14T03:04:05.123456Z"},"message":)"
        R"({"stringValue":"Found 3 papers"},"projectSlug":{"stringValue":"proj"},"read":{"booleanValue":false}},)"
        R"("createTime":")" +
        written + R"(","updateTime":")" + written + R"("},"readTime":")" + read_time + R"("})";
    // ordered_json keeps members in the order the body sent them, so this comparison checks member
    // order as well as values. The plain json comparisons elsewhere ignore order.
    EXPECT_EQ(nlohmann::ordered_json::parse(response.body)[3].dump(), expected);
    EXPECT_EQ(rows[0]["document"]["fields"]["read"], json({{"booleanValue", true}}));
    EXPECT_EQ(rows[0]["document"]["fields"]["createdAt"],
              json({{"timestampValue", "2026-12-14T05:00:00.000000Z"}}));
    // Every row of one answer carries the same read time.
    for (const json& each : rows)
        EXPECT_EQ(each.value("readTime", ""), read_time);

    struct Case {
        const char* name;
        std::function<void(json& query)> change;
        std::vector<std::string> ids;
    };
    // Every case starts from program_query. Ascending order gives n-full, n-tie-a, n-tie-b,
    // n-read, with the tie reversed because names follow the direction. A limit of 2 keeps the
    // first two of the descending order.
    const std::vector<Case> cases = {
        {"ascending",
         [](json& q) { q["structuredQuery"]["orderBy"][0]["direction"] = "ASCENDING"; },
         {"n-full", "n-tie-a", "n-tie-b", "n-read"}},
        {"no direction is ascending",
         [](json& q) { q["structuredQuery"]["orderBy"][0].erase("direction"); },
         {"n-full", "n-tie-a", "n-tie-b", "n-read"}},
        {"limit 2", [](json& q) { q["structuredQuery"]["limit"] = 2; }, {"n-read", "n-tie-b"}},
        {"limit 0", [](json& q) { q["structuredQuery"]["limit"] = 0; }, {}},
        // Unordered, the names decide and a document without createdAt is not left out.
        {"no order",
         [](json& q) { q["structuredQuery"].erase("orderBy"); },
         {"n-full", "n-read", "n-tie-a", "n-tie-b", "n-undated"}},
        {"no limit",
         [](json& q) { q["structuredQuery"].erase("limit"); },
         {"n-read", "n-tie-b", "n-tie-a", "n-full"}},
        {"another collection",
         [](json& q) { q["structuredQuery"]["from"][0]["collectionId"] = "archive"; },
         {}},
        {"no collection", [](json& q) { q["structuredQuery"].erase("from"); }, {}},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        json query = program_query();
        test_case.change(query);
        const HttpResponse answer = run_query(uid, id_token, query);
        ASSERT_EQ(answer.status, 200) << answer.body;
        // An answer that should hold documents is compared as an id list. An empty one is checked
        // for the special one-row shape below.
        if (!test_case.ids.empty()) {
            EXPECT_EQ(document_ids(answer), test_case.ids);
            continue;
        }
        // No document: one row with the read time alone.
        const json empty = body_of(answer);
        // An answer with no documents is still an array, holding exactly one row whose only member
        // is readTime.
        ASSERT_TRUE(empty.is_array() && empty.size() == 1u) << answer.body;
        ASSERT_EQ(empty[0].size(), 1u) << answer.body;
        EXPECT_TRUE(is_database_timestamp(empty[0].value("readTime", ""))) << answer.body;
    }
    // A user with no notifications at all gets the same.
    const std::string other_uid = stack->add_account({"", "fresh@zelo.test", "fresh password", false});
    const json other = body_of(sign_in("fresh@zelo.test", "fresh password"));
    const json nothing = body_of(run_query(other_uid, other.value("idToken", "")));
    ASSERT_TRUE(nothing.is_array() && nothing.size() == 1u) << nothing;
    EXPECT_EQ(nothing[0].size(), 1u) << nothing;
}

// The UTC date of `time`, "2026-12-14".
std::string utc_date(std::chrono::system_clock::time_point time) {
    // Flooring to whole days and converting gives the UTC calendar date. Sixteen bytes hold the
    // ten characters of a four-digit year's date and the terminator.
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

TEST_F(DevstackTest, AddedNotificationsGetDatabaseIdsAndReplaceTheirNamesakes) {
    const std::string uid = demo_account().uid;
    // Default seeds have empty ids, so the stack generates them, and both are created at the
    // stack's current time.
    const std::string first = stack->add_notification(uid, {});
    const std::string second = stack->add_notification(uid, {});
    for (const std::string& id : {first, second}) {
        EXPECT_EQ(id.size(), 20u);
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0;
        })) << id;
    }
    EXPECT_NE(first, second);

    // Created now by the devstack's clock, which a test may have moved.
    stack->advance_clock(400 * 24h);
    // The real clock is read just before and just after the add, with the same 400-day offset, so
    // the creation date must match one of the two dates even if midnight passes in between.
    const auto before = std::chrono::system_clock::now() + 400 * 24h;
    EXPECT_EQ(stack->add_notification(
                  uid, {"kept-id", "", "", "", "first text", false, std::nullopt, CreatedAtField::Present}),
              "kept-id");
    const auto after = std::chrono::system_clock::now() + 400 * 24h;
    const std::string id_token = sign_in_demo().value("idToken", "");
    // Row 0 is the newest document. The two default seeds were created before the clock moved, so
    // kept-id, created 400 days later, leads the answer.
    const json first_version = body_of(run_query(uid, id_token))[0]["document"];
    EXPECT_EQ(first_version["fields"]["message"], json({{"stringValue", "first text"}}));
    const std::string created = first_version["fields"]["createdAt"].value("timestampValue", "");
    EXPECT_TRUE(created.starts_with(utc_date(before)) || created.starts_with(utc_date(after))) << created;

    // The same id as before: the document is replaced, not duplicated, and its creation time
    // becomes 1 h into the fixed day.
    stack->add_notification(
        uid, {"kept-id", "", "", "", "second text", true, december_14(1h), CreatedAtField::Present});
    const HttpResponse answer = run_query(uid, id_token);
    const std::vector<std::string> ids = document_ids(answer);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "kept-id"), 1);
    // Now the oldest, so the last row.
    const json replaced = body_of(answer).back()["document"];
    EXPECT_EQ(replaced["fields"]["message"], json({{"stringValue", "second text"}}));
    EXPECT_EQ(replaced["fields"]["read"], json({{"booleanValue", true}}));
    // The document keeps the moment it was first written.
    EXPECT_EQ(replaced.value("createTime", ""), first_version.value("createTime", ""));
    // The fixed-width timestamp form sorts as text in time order, so a string comparison works for
    // times.
    EXPECT_GE(replaced.value("updateTime", ""), replaced.value("createTime", ""));

    for (const auto& [bad_uid, bad_id] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"a/b", ""}, {".", ""}, {"..", ""}, {uid, "x/y"}, {uid, "."}, {uid, ".."}}) {
        SCOPED_TRACE(bad_uid + " " + bad_id);
        NotificationSeed seed;
        seed.id = bad_id;
        EXPECT_THROW(stack->add_notification(bad_uid, seed), std::invalid_argument);
    }
}

TEST_F(DevstackTest, RunQueryRefusesAsTheRealServiceDoes) {
    const std::string uid = demo_account().uid;
    stack->add_notification(uid, {});
    const std::string id_token = sign_in_demo().value("idToken", "");
    // A second real user, to show that a valid token for someone else is refused by the rules
    // rather than by authentication.
    stack->add_account({"other-uid", "other@zelo.test", "other password", false});
    const std::string other_token =
        body_of(sign_in("other@zelo.test", "other password")).value("idToken", "");
    // A lifetime of 0 makes the next token expired the moment it is issued.
    stack->set_token_lifetime(0s);
    const std::string expired = sign_in_demo().value("idToken", "");

    const json unauthenticated = {
        {"error",
         {{"code", 401},
          {"message",
           "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
           "cookie or other valid authentication credential. See "
           "https://developers.google.com/identity/sign-in/web/devconsole-project."},
          {"status", "UNAUTHENTICATED"}}}};
    // The security rules' refusal comes as the one element of the streamed answer.
    const json denied = json::array({{{"error",
                                       {{"code", 403},
                                        {"message", "Missing or insufficient permissions."},
                                        {"status", "PERMISSION_DENIED"}}}}});
    // Only the shape of a 400 refusal is fixed here: a single error member with code 400, status
    // INVALID_ARGUMENT and some non-empty message. The wording is left free.
    const auto invalid = [](const json& body) {
        return body.is_object() && body.size() == 1u && body["error"].value("code", 0) == 400 &&
               body["error"].value("status", "") == "INVALID_ARGUMENT" &&
               !body["error"].value("message", "").empty();
    };
    struct Case {
        const char* name;
        std::string project;
        std::string uid;
        std::string bearer;
        std::optional<json> body;  // nullopt: "not json" as text
        int status;
        std::function<bool(const json&)> expected;
    };
    // This makes a predicate that accepts only an exactly equal body, for cases whose refusal text
    // is fixed.
    const auto is = [](const json& want) { return [want](const json& got) { return got == want; }; };
    const std::vector<Case> cases = {
        {"no token", "zelo-local", uid, "", program_query(), 401, is(unauthenticated)},
        {"a token the devstack never issued", "zelo-local", uid, "eyJmade.up.token", program_query(), 401,
         is(unauthenticated)},
        {"an expired token", "zelo-local", uid, expired, program_query(), 401, is(unauthenticated)},
        // Credentials first: a bad token hears nothing about the project.
        {"no token for another project", "other-project", uid, "", program_query(), 401, is(unauthenticated)},
        {"another project", "other-project", uid, id_token, program_query(), 404,
         [](const json& body) {
             return body.size() == 1u && body["error"].value("code", 0) == 404 &&
                    body["error"].value("status", "") == "NOT_FOUND" &&
                    body["error"]
                        .value("message", "")
                        .starts_with("The database (default) does not exist for project other-project");
         }},
        {"a body that is not JSON", "zelo-local", uid, id_token, std::nullopt, 400, invalid},
        {"no structuredQuery", "zelo-local", uid, id_token, json::object(), 400, invalid},
        {"a negative limit",
         "zelo-local",
         uid,
         id_token,
         {{"structuredQuery", {{"from", json::array({{{"collectionId", "items"}}})}, {"limit", -1}}}},
         400,
         invalid},
        {"an unknown direction",
         "zelo-local",
         uid,
         id_token,
         {{"structuredQuery",
           {{"orderBy",
             json::array({{{"direction", "SIDEWAYS"}, {"field", {{"fieldPath", "createdAt"}}}}})}}}},
         400,
         invalid},
        {"another user's notifications", "zelo-local", uid, other_token, program_query(), 403, is(denied)},
        {"a uid that only starts like the caller's", "zelo-local", uid + "x", id_token, program_query(), 403,
         is(denied)},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // The URL is built by hand because cases vary both the project and the uid, which
        // query_url only partly allows.
        const std::string url = stack->database_origin() + "/v1/projects/" + test_case.project +
                                "/databases/(default)/documents/notifications/" + test_case.uid + ":runQuery";
        auto request = client->post(url).timeout_seconds(20);
        // A case without a body sends a form body, so the database sees content that is not JSON.
        if (test_case.body)
            request.json_body(*test_case.body);
        else
            request.form_body({{"not", "json"}});
        if (!test_case.bearer.empty())
            request.bearer(test_case.bearer);
        const auto response = request.send();
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->status, test_case.status) << response->body;
        EXPECT_TRUE(response->header("Content-Type").value_or("").starts_with("application/json"));
        EXPECT_TRUE(test_case.expected(body_of(*response))) << response->body;
    }
    // The caller's own notifications, with the scheme written in any case.
    auto own = client->post(query_url(uid)).json_body(program_query()).timeout_seconds(20);
    own.bearer(id_token);
    // One default seed was added for this user, and its own token sees exactly that document.
    EXPECT_EQ(document_ids(*own.send()).size(), 1u);
    // The scheme is written "bEaReR": the Authorization scheme is matched without regard to case.
    const std::string raw_request =
        "POST " + query_url(uid).substr(stack->database_origin().size()) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: bEaReR " + id_token +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: ";
    const std::string body = program_query().dump();
    EXPECT_TRUE(
        raw_http(stack->database_origin(), raw_request + std::to_string(body.size()) + "\r\n\r\n" + body)
            .starts_with("HTTP/1.1 200 "));
}

TEST_F(DevstackTest, RunQueryCanBeScriptedAndIsRecordedAsSent) {
    const std::string uid = demo_account().uid;
    stack->add_notification(uid, {});
    const std::string id_token = sign_in_demo().value("idToken", "");
    const std::string refusal =
        R"([{"error":{"code":503,"message":"The service is currently unavailable.","status":"UNAVAILABLE"}}])";
    // The refusal body is an array of one error, the streamed form a real runQuery refusal takes,
    // and it is returned exactly as scripted.
    stack->fail_next(kRunQuery, Reply{503, refusal, "application/json", 0ms, false});
    const HttpResponse scripted = run_query(uid, id_token);
    EXPECT_EQ(scripted.status, 503);
    EXPECT_EQ(scripted.body, refusal);
    // The next query finds the queue empty and gets the real answer.
    EXPECT_EQ(document_ids(run_query(uid, id_token)).size(), 1u);

    const std::vector<SeenRequest> seen = stack->requests(kRunQuery);
    ASSERT_EQ(seen.size(), 2u);
    // The path is logged without the origin, and the query string is kept apart from it.
    EXPECT_EQ(seen[0].path,
              "/v1/projects/zelo-local/databases/(default)/documents/notifications/demo-user-0001:runQuery");
    EXPECT_EQ(seen[0].authorization, "Bearer " + id_token);
    EXPECT_EQ(seen[0].content_type, "application/json");
    // The body matches the client's serialisation byte for byte. nlohmann::json keeps object keys
    // sorted, so the keys come out as from, limit, orderBy.
    EXPECT_EQ(
        seen[0].body,
        R"({"structuredQuery":{"from":[{"collectionId":"items"}],"limit":30,"orderBy":[{"direction":"DESCENDING","field":{"fieldPath":"createdAt"}}]}})");
}

TEST_F(DevstackTest, TheNotificationsControlRouteAddsWhatItIsGiven) {
    const std::string control = stack->dashboard_origin() + "/_devstack/notifications";
    const std::string uid = demo_account().uid;
    // created_at has a single fractional digit here, and the stored value below shows it widened
    // to six digits. agent_id is sent as the text "7" and stays a string value.
    const HttpResponse full = post(control, {{"uid", uid},
                                             {"id", "from-script"},
                                             {"agent_id", "7"},
                                             {"agent_name", "Inbox triage"},
                                             {"project_slug", "mail"},
                                             {"message", "Sorted 12 messages"},
                                             {"read", true},
                                             {"created_at", "2026-12-14T03:04:05.5Z"}});
    ASSERT_EQ(full.status, 200) << full.body;
    EXPECT_EQ(body_of(full), json({{"id", "from-script"}}));
    // Only uid is given: the id is generated and the creation time is now.
    const HttpResponse bare = post(control, {{"uid", uid}});
    ASSERT_EQ(bare.status, 200) << bare.body;
    const std::string bare_id = body_of(bare).value("id", "");
    EXPECT_EQ(bare_id.size(), 20u);
    // created_at given as null stores a document with no createdAt at all.
    EXPECT_EQ(post(control, {{"uid", uid}, {"id", "undated"}, {"created_at", nullptr}}).status, 200);

    const std::string id_token = sign_in_demo().value("idToken", "");
    const HttpResponse answer = run_query(uid, id_token);
    // Created now, the bare one is the newest; the undated one is left out of the ordered query.
    EXPECT_EQ(document_ids(answer), std::vector<std::string>({bare_id, "from-script"}));
    EXPECT_EQ(body_of(answer)[1]["document"]["fields"],
              json({{"agentId", {{"stringValue", "7"}}},
                    {"agentName", {{"stringValue", "Inbox triage"}}},
                    {"createdAt", {{"timestampValue", "2026-12-14T03:04:05.500000Z"}}},
                    {"message", {{"stringValue", "Sorted 12 messages"}}},
                    {"projectSlug", {{"stringValue", "mail"}}},
                    {"read", {{"booleanValue", true}}}}));
    json unordered = program_query();
    unordered["structuredQuery"].erase("orderBy");
    const json rows = body_of(run_query(uid, id_token, unordered));
    // Found by name suffix because the unordered query sorts by name, and a generated id could
    // come before or after "undated".
    const auto undated = std::find_if(rows.begin(), rows.end(), [](const json& row) {
        return row["document"].value("name", "").ends_with("/undated");
    });
    ASSERT_NE(undated, rows.end());
    EXPECT_FALSE((*undated)["document"]["fields"].contains("createdAt"));
    // An omitted read flag defaults to false.
    EXPECT_EQ((*undated)["document"]["fields"]["read"], json({{"booleanValue", false}}));

    struct Refused {
        const char* name;
        json body;
    };
    // Types are checked strictly: a flag given as text, a number where a string belongs, and a
    // numeric time are refused. A time without a zone and a calendar day that does not exist are
    // refused too.
    const std::vector<Refused> refused = {
        {"no uid", {{"message", "x"}}},
        {"an empty uid", {{"uid", ""}}},
        {"a uid with a slash", {{"uid", "a/b"}}},
        {"an id with a slash", {{"uid", uid}, {"id", "a/b"}}},
        {"read not a flag", {{"uid", uid}, {"read", "yes"}}},
        {"a message not a string", {{"uid", uid}, {"message", 5}}},
        {"created_at a number", {{"uid", uid}, {"created_at", 1765681445}}},
        {"created_at without a zone", {{"uid", uid}, {"created_at", "2026-12-14T03:04:05"}}},
        {"created_at on a day that is not", {{"uid", uid}, {"created_at", "2026-02-29T03:04:05Z"}}},
    };
    for (const Refused& test_case : refused) {
        SCOPED_TRACE(test_case.name);
        const HttpResponse response = post(control, test_case.body);
        EXPECT_EQ(response.status, 400);
        EXPECT_TRUE(body_of(response)["error"].is_string()) << response.body;
    }
    // Nothing refused was stored.
    EXPECT_EQ(document_ids(run_query(uid, id_token, unordered)).size(), 3u);
    // The query route can be scripted over HTTP too.
    EXPECT_EQ(
        post(stack->dashboard_origin() + "/_devstack/fail-next", {{"route", kRunQuery}, {"status", 500}})
            .status,
        204);
    EXPECT_EQ(run_query(uid, id_token).status, 500);
}

// The times a script may give: the database's own form, to the microsecond, and nothing that is not one.
TEST(DevstackTimestamps, ReadTheDatabaseFormOnly) {
    using namespace std::chrono;
    struct Case {
        const char* text;
        std::optional<microseconds> since_midnight;  // of 2026-12-14; nullopt: refused
    };
    const std::vector<Case> cases = {
        {"2026-12-14T03:04:05Z", 3h + 4min + 5s},
        {"2026-12-14T03:04:05.123456Z", 3h + 4min + 5s + 123456us},
        {"2026-12-14T03:04:05.1z", 3h + 4min + 5s + 100000us},
        // Nanoseconds are cut to the microsecond, as the database keeps them.
        {"2026-12-14T03:04:05.123456789Z", 3h + 4min + 5s + 123456us},
        {"2026-12-14T23:59:59.999999Z", 23h + 59min + 59s + 999999us},
        {"2026-12-14T03:04:05.Z", std::nullopt},
        {"2026-12-14T03:04:05.1234567890Z", std::nullopt},
        {"2026-12-14T03:04:05", std::nullopt},
        {"2026-12-14T03:04:05+00:00", std::nullopt},
        {"2026-12-14 03:04:05Z", std::nullopt},
        {"2026-12-14T24:00:00Z", std::nullopt},
        {"2026-12-14T03:60:00Z", std::nullopt},
        {"2026-11-31T03:04:05Z", std::nullopt},
        {"2026-12-14T03:04:05Z ", std::nullopt},
        {"26-12-14T03:04:05Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.text);
        const auto parsed = parse_timestamp(test_case.text);
        ASSERT_EQ(parsed.has_value(), test_case.since_midnight.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, december_14(*test_case.since_midnight));
        }
    }
    // A leap day, and back through the writer.
    EXPECT_EQ(format_timestamp(*parse_timestamp("2028-02-29T00:00:00.000001Z")),
              "2028-02-29T00:00:00.000001Z");
    // The writer always prints six fractional digits, zero-padding small parts: 5 s plus 7 µs
    // become "00:00:05.000007".
    EXPECT_EQ(format_timestamp(december_14(5s + 7us)), "2026-12-14T00:00:05.000007Z");
}

// The dashboard's button adds a notification for whoever is signed in there, and only from its own page.
TEST_F(DevstackTest, TheNotificationsButtonAddsOneForTheSignedInUserFromTheDashboardOnly) {
    const std::string origin = stack->dashboard_origin();
    // The text after the last ':' of the origin is the dashboard's port, needed for Host and
    // Origin values.
    const std::string port = origin.substr(origin.rfind(':') + 1);
    const std::string page = get(origin + "/dashboard").body;
    EXPECT_EQ(element_tag(page, "add-notification"),
              R"(<button id="add-notification" class="btn btn-strong" type="button">)");
    EXPECT_NE(element_tag(page, "notification-status"), "");
    EXPECT_NE(page.find("Zelo shows it as a toast at its next check (within 20 seconds)"), std::string::npos);

    const std::string body = R"({"token":")" + mint_demo() + R"("})";
    // Host includes the port, exactly as a browser on the dashboard page would send it.
    const std::string signed_in =
        raw_http(origin, "POST /api/exchange HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                             "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string session = session_from(signed_in);
    ASSERT_FALSE(session.empty()) << signed_in;

    const std::string own = "127.0.0.1:" + port;
    const std::string cookie = "devstack_session=" + session;
    struct Case {
        const char* name;
        std::string host;
        std::string origin;      // empty: none
        std::string fetch_site;  // empty: none
        std::string cookie;      // empty: none
        int status;
    };
    const std::vector<Case> cases = {
        {"the dashboard's page", own, "http://" + own, "same-origin", cookie, 200},
        {"a browser that sends no Sec-Fetch-Site", own, "http://" + own, "", cookie, 200},
        {"the page on localhost", "localhost:" + port, "http://localhost:" + port, "same-origin", cookie,
         200},
        {"no session", own, "http://" + own, "same-origin", "", 401},
        {"a made-up session", own, "http://" + own, "same-origin", "devstack_session=forged", 401},
        {"another site", own, "https://attacker.example", "cross-site", cookie, 403},
        {"another site that hides its fetch metadata", own, "https://attacker.example", "", cookie, 403},
        {"the connect pages' host", own, "http://localhost:" + port, "same-site", cookie, 403},
        {"an opaque origin", own, "null", "cross-site", cookie, 403},
        {"no Origin", own, "", "", cookie, 403},
        {"a same-origin claim from elsewhere", own, "http://" + own, "cross-site", cookie, 403},
        // A page of another name made to resolve to 127.0.0.1 (DNS rebinding) is same-origin to itself.
        {"a rebound name", "attacker.example:" + port, "http://attacker.example:" + port, "same-origin",
         cookie, 403},
    };
    // Counts the accepted cases, three of them, to compare with the number of stored documents
    // afterwards.
    int added = 0;
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::string request = "POST /api/notifications HTTP/1.1\r\nHost: " + test_case.host + "\r\n";
        if (!test_case.origin.empty())
            request += "Origin: " + test_case.origin + "\r\n";
        if (!test_case.fetch_site.empty())
            request += "Sec-Fetch-Site: " + test_case.fetch_site + "\r\n";
        if (!test_case.cookie.empty())
            request += "Cookie: " + test_case.cookie + "\r\n";
        // Content-Length 0: the button's request has no body, and the stack chooses every field
        // itself.
        const std::string response =
            raw_http(origin, request + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(response.starts_with("HTTP/1.1 " + std::to_string(test_case.status) + " ")) << response;
        const json answer = raw_body(response);
        if (test_case.status == 200) {
            EXPECT_EQ(answer.value("id", "").size(), 20u) << response;
            ++added;
        } else {
            EXPECT_TRUE(answer["error"].is_string()) << response;
        }
    }

    const auto now = std::chrono::system_clock::now();
    const json rows = body_of(run_query(demo_account().uid, sign_in_demo().value("idToken", "")));
    // The query's limit is 30, well above three, so the row count equals the number of accepted
    // requests, and no refused request stored anything.
    ASSERT_EQ(rows.size(), static_cast<size_t>(added)) << rows;
    const json fields = rows[0]["document"]["fields"];
    EXPECT_EQ(fields["agentName"], json({{"stringValue", "Demo agent"}}));
    EXPECT_EQ(fields["message"], json({{"stringValue", "Your agent finished a task."}}));
    EXPECT_EQ(fields["read"], json({{"booleanValue", false}}));
    // Only the "YYYY-MM-" prefix is compared, so a day ending between the add and this check does
    // not fail the test.
    EXPECT_TRUE(fields["createdAt"].value("timestampValue", "").starts_with(utc_date(now).substr(0, 8)));
}

// The pages the window and link tests open, with the elements they use (see dashboard_page.hpp). Every page
// keeps the signed-in line and the script that trades the address's token, and loads nothing from elsewhere.
TEST_F(DevstackTest, TheDashboardPagesCarryWhatLinkAndWindowTestsUse) {
    struct Element {
        std::string id;
        std::vector<std::string> attributes;
    };
    struct Case {
        std::string path;
        std::string title;
        std::vector<Element> elements;
    };
    // Each case lists the page's path, its expected title, and the ids whose start tags must exist
    // with each given attribute. The last four show that "/c", "/issuesx" and "/projects" fall
    // back to the plain dashboard page, while "/connect/demo" gets its own title.
    const Case cases[] = {
        {"/dashboard",
         "Zelo Dashboard",
         {{"blank-app", {"href=\"/c/1\"", "target=\"_blank\""}},
          {"blank-outside", {"href=\"https://example.com/\"", "target=\"_blank\""}},
          {"open-page", {"data-open=\"/c/2\""}},
          {"open-popup", {"data-open=\"/c/3\"", "data-features=\"width=480,height=360\""}},
          {"open-outside", {"data-open=\"https://example.org/\""}},
          {"connect", {"data-open"}},
          {"link-agent", {"href=\"zeloai://agents/42?x=1\""}},
          {"link-settings", {"href=\"zeloai://app/settings/browser\""}},
          {"link-chat", {"href=\"zeloai://c/7\""}}}},
        {"/", "Zelo Dashboard", {{"open-popup", {"data-features=\"width=480,height=360\""}}}},
        {"/agents", "Zelo Dashboard", {}},
        {"/agents/42?x=1&zelo_auth_token=secret-token", "Zelo Dashboard", {{"agent", {}}, {"query", {}}}},
        {"/c/7",
         "Chat 7 — Zelo",
         {{"rename", {"data-title=\"Chat 7, renamed — Zelo\""}}, {"clear-title", {"data-title=\"\""}}}},
        {"/preview/a/b", "Preview a/b — Zelo", {{"rename", {}}}},
        {"/issues/", "Issues — Zelo", {{"clear-title", {}}}},
        {"/tv", "TV — Zelo", {{"rename", {}}}},
        // Not page routes: the plain page.
        {"/c", "Zelo Dashboard", {}},
        {"/issuesx", "Zelo Dashboard", {}},
        {"/projects", "Zelo Dashboard", {}},
        {"/connect/demo", "Connect — Zelo", {{"done", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResponse page = get(stack->dashboard_origin() + c.path);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(page.body.find("<title>" + c.title + "</title>"), std::string::npos);
        // The "path" element shows the path without its query. find returns npos when there is no
        // '?', and substr then keeps the whole path.
        EXPECT_EQ(element_text(page.body, "path"), c.path.substr(0, c.path.find('?')));
        EXPECT_NE(element_tag(page.body, "who"), "");
        EXPECT_NE(page.body.find("fetch(\"/api/exchange\""), std::string::npos);
        EXPECT_NE(page.body.find("history.replaceState"), std::string::npos);
        for (const Element& element : c.elements) {
            const std::string tag = element_tag(page.body, element.id);
            EXPECT_NE(tag, "") << "no #" << element.id;
            for (const std::string& attribute : element.attributes)
                EXPECT_NE(tag.find(" " + attribute), std::string::npos) << tag;
        }
        // These four patterns cover script and image sources, stylesheet links and CSS imports, so
        // a page that would load anything from another place fails here.
        for (const char* elsewhere : {"src=", "<link", "url(", "@import"})
            EXPECT_EQ(page.body.find(elsewhere), std::string::npos) << elsewhere;
    }
    const std::string dashboard = get(stack->dashboard_origin() + "/dashboard").body;
    EXPECT_EQ(element_tag(dashboard, "open-page").find("data-features"), std::string::npos);
    EXPECT_EQ(element_tag(dashboard, "open-outside").find("data-features"), std::string::npos);
    EXPECT_NE(
        dashboard.find(
            "\"http://localhost\" + (location.port ? \":\" + location.port : \"\") + \"/connect/demo\""),
        std::string::npos);

    // An agent shows the query it was opened with, but never the sign-in token.
    const std::string agent =
        get(stack->dashboard_origin() + "/agents/42?x=1&zelo_auth_token=secret-token").body;
    EXPECT_EQ(element_text(agent, "agent"), "Agent 42");
    EXPECT_EQ(element_text(agent, "query"), "x=1");
    // The token is stripped from everything the agent page shows, even though the query is
    // otherwise echoed.
    EXPECT_EQ(agent.find("secret-token"), std::string::npos);
    EXPECT_NE(get(stack->dashboard_origin() + "/agents").body.find("href=\"/agents/42\""), std::string::npos);

    // The connect page is a popup: no navigation bar, on whichever host it is asked for.
    const std::string connect =
        raw_http(stack->dashboard_origin(),
                 "GET /connect/demo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(connect.starts_with("HTTP/1.1 200 ")) << connect;
    EXPECT_NE(element_tag(connect, "done"), "");
    EXPECT_NE(connect.find("window.close()"), std::string::npos);
    EXPECT_EQ(connect.find("<nav>"), std::string::npos);
    EXPECT_NE(dashboard.find("<nav>"), std::string::npos);

    // Unknown /api and /_devstack paths get 404 rather than the page fallback. /api/me without a
    // cookie gives 401.
    EXPECT_EQ(get(stack->dashboard_origin() + "/api/other").status, 404);
    EXPECT_EQ(get(stack->dashboard_origin() + "/_devstack/other").status, 404);
    EXPECT_EQ(get(stack->dashboard_origin() + "/api/me").status, 401);
}

// Settings opens on the tab its address names; no tab, or one it does not know, is the general tab.
TEST_F(DevstackTest, SettingsSelectsTheTabItsAddressNames) {
    // When tab appears twice the first one wins. Tab names are matched with case, and an empty or
    // unknown name falls back to general.
    const std::pair<std::string, std::string> cases[] = {
        {"", "general"},
        {"?tab=connections", "connections"},
        {"?zelo_auth_token=t&tab=connections", "connections"},
        {"?tab=connections&tab=general", "connections"},
        {"?tab=advanced", "general"},
        {"?tab=Connections", "general"},
        {"?tab=", "general"},
    };
    for (const auto& [query, selected] : cases) {
        SCOPED_TRACE(query);
        const std::string page = get(stack->dashboard_origin() + "/settings" + query).body;
        for (const std::string tab : {"general", "connections"}) {
            EXPECT_NE(element_tag(page, "tab-" + tab)
                          .find(tab == selected ? "aria-selected=\"true\"" : "aria-selected=\"false\""),
                      std::string::npos)
                << tab;
        }
        EXPECT_NE(element_tag(page, "panel").find("data-tab=\"" + selected + "\""), std::string::npos);
        // The connect element appears only on the connections tab.
        EXPECT_EQ(element_tag(page, "connect").empty(), selected != "connections");
    }
}

// Whatever a path or query holds is shown as text, in element content, attributes and the title alike.
TEST_F(DevstackTest, PathsAndQueriesAreShownNeverRun) {
    const std::string hostile = "%22%27%3E%3Cb%3Ex%3C%2Fb%3E";  // "'><b>x</b>
    for (const std::string& path : {"/c/" + hostile, "/agents/" + hostile, "/connect/" + hostile,
                                    "/agents/1?q=" + hostile, "/projects/" + hostile}) {
        SCOPED_TRACE(path);
        const std::string page = get(stack->dashboard_origin() + path).body;
        // Neither a live <b> element nor the quote and apostrophe breaking out of an attribute may
        // appear. The escaped form must be present, which proves the text was kept and escaped
        // rather than dropped.
        EXPECT_EQ(page.find("<b>"), std::string::npos);
        EXPECT_EQ(page.find("\"'>"), std::string::npos);
        EXPECT_NE(page.find("&gt;&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    }
}

// A test can put a page of its own in place of the next dashboard page, whatever its path, and sees the
// queries the pages were asked for with.
TEST_F(DevstackTest, TheNextDashboardPageCanBeScripted) {
    // A kPage reply replaces whichever dashboard page comes next, whatever its path.
    stack->fail_next(kPage, Reply{200, "<p>scripted</p>", "text/html"});
    const HttpResponse scripted = get(stack->dashboard_origin() + "/projects?zelo_auth_token=t");
    EXPECT_EQ(scripted.status, 200);
    EXPECT_EQ(scripted.body, "<p>scripted</p>");
    EXPECT_NE(get(stack->dashboard_origin() + "/projects").body.find("<title>Zelo Dashboard</title>"),
              std::string::npos);
    const auto pages = stack->requests(kPage);
    ASSERT_EQ(pages.size(), 2u);
    // A scripted page's request is logged with its query, as a real one is.
    EXPECT_EQ(pages[0].query, "zelo_auth_token=t");
    EXPECT_EQ(pages[1].query, "");
    // The API routes are not pages.
    EXPECT_EQ(get(stack->dashboard_origin() + "/api/me").status, 401);
    EXPECT_EQ(stack->requests(kPage).size(), 2u);
}

TEST_F(DevstackTest, TheDashboardOffersItsFilesAsAttachmentsFromItsPage) {
    const std::string page = get(stack->dashboard_origin() + "/").body;
    for (const char* name : {"report.pdf", "agent-log.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(page.find(std::string("href=\"/files/") + name + "\""), std::string::npos);
        const std::string response = raw_http(
            stack->dashboard_origin(),
            std::string("GET /files/") + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::optional<DashboardFile> file = dashboard_file(name);
        ASSERT_TRUE(file);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 "));
        EXPECT_EQ(raw_header(response, "Content-Disposition"),
                  std::string("attachment; filename=\"") + name + "\"");
        EXPECT_EQ(raw_header(response, "Content-Type"), file->content_type);
        // The body after the head is exactly the file's bytes, with nothing appended.
        EXPECT_TRUE(response.ends_with("\r\n\r\n" + file->bytes));
    }
    const std::string report = dashboard_file("report.pdf")->bytes;
    EXPECT_TRUE(report.starts_with("%PDF-1.4\n"));
    EXPECT_TRUE(report.ends_with("%%EOF\n"));
    // The PDF's cross-reference table points at its objects, so viewers open it without a repair.
    const size_t xref = report.find("xref\n");
    // The offset after "startxref" must be where "xref\n" begins in the file.
    EXPECT_NE(report.find("startxref\n" + std::to_string(xref) + "\n"), std::string::npos);
    // Reads ten characters starting 29 bytes after "xref" as a byte offset, and expects object 1
    // to begin exactly there.
    EXPECT_EQ(report.compare(std::stoul(report.substr(xref + 29, 10)), 8, "1 0 obj\n"), 0);

    EXPECT_EQ(get(stack->dashboard_origin() + "/files/nothing.pdf").status, 404);
    // Three file requests are logged: the two real files and the missing one that got 404.
    EXPECT_EQ(stack->requests(kFile).size(), 3u);
}

// A scripted reply can stop short of the length its head announces, as a server that drops the connection
// midway does.
TEST_F(DevstackTest, AScriptedReplyCanBeCutShortAfterItsHead) {
    Reply cut{200, std::string(10000, 'x'), "application/octet-stream"};
    // The head still announces 10000 bytes, but only the first 4000 of the body are sent before
    // the connection is closed.
    cut.hang_up_after_bytes = 4000;
    stack->fail_next(kFile, cut);
    // There is no Connection: close, so the response ends only because the stack hangs up after
    // the cut.
    const std::string response =
        raw_http(stack->dashboard_origin(), "GET /files/report.pdf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(raw_header(response, "Content-Length"), "10000");
    const size_t head_end = response.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(response.substr(head_end + 4), std::string(4000, 'x'));

    // Over the control route too, and the next request is whole again.
    const std::string control = stack->dashboard_origin() + "/_devstack/fail-next";
    // A cut of 11 bytes is longer than the 10-byte body and is refused with 400. A cut of 3 is
    // accepted, and the response below ends after "012".
    EXPECT_EQ(post(control, {{"route", kFile}, {"body", "0123456789"}, {"hang_up_after_bytes", 11}}).status,
              400);
    EXPECT_EQ(post(control, {{"route", kFile}, {"body", "0123456789"}, {"hang_up_after_bytes", 3}}).status,
              204);
    const std::string scripted =
        raw_http(stack->dashboard_origin(), "GET /files/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The announced length is the full body's ten bytes even though three are sent.
    EXPECT_EQ(raw_header(scripted, "Content-Length"), "10");
    EXPECT_TRUE(scripted.ends_with("\r\n\r\n012"));
    // The queued reply was used once, so the next file request gets the whole real file.
    EXPECT_EQ(get(stack->dashboard_origin() + "/files/agent-log.txt").body,
              dashboard_file("agent-log.txt")->bytes);
}

// A dashboard link carries a one-time sign-in token: whatever answers such a URL, no cache may keep it.
TEST_F(DevstackTest, NoAnswerToAUrlWithASignInTokenIsCached) {
    // The paths cover pages, the connect popup, an API route that answers 401 and one that answers
    // 404. no-store is required on each, whatever the status.
    for (const char* path :
         {"/dashboard?zelo_auth_token=abc", "/?x=1&zelo_auth_token=abc", "/agents/42?x=1&zelo_auth_token=abc",
          "/c/1?zelo_auth_token=abc", "/settings?tab=connections&zelo_auth_token=abc",
          "/connect/demo?zelo_auth_token=abc", "/api/me?zelo_auth_token=abc",
          "/api/other?zelo_auth_token=abc"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(stack->dashboard_origin() + path).header("Cache-Control"), "no-store");
    }
}

TEST_F(DevstackTest, ControlEndpointsScriptAndInspectOverHttp) {
    const std::string control = stack->dashboard_origin() + "/_devstack/";

    const HttpResponse added =
        post(control + "accounts", {{"email", "http@zelo.test"}, {"password", "secret 1"}});
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string uid = body_of(added).value("uid", "");
    // Without a uid the control route generates a 28-character one, as add_account does.
    EXPECT_EQ(uid.size(), 28u);
    const HttpResponse disabled = post(
        control + "accounts",
        {{"uid", "fixed-uid"}, {"email", "off@zelo.test"}, {"password", "secret 2"}, {"disabled", true}});
    EXPECT_EQ(body_of(disabled), json({{"uid", "fixed-uid"}}));
    EXPECT_EQ(body_of(sign_in("http@zelo.test", "secret 1")).value("localId", ""), uid);
    // A disabled account created over HTTP is refused with USER_DISABLED when its password is
    // right.
    EXPECT_EQ(body_of(sign_in("off@zelo.test", "secret 2")), identity_refusal("USER_DISABLED"));

    EXPECT_EQ(
        post(control + "fail-next", {{"route", kSignInWithPassword}, {"status", 502}, {"body", ""}}).status,
        204);
    // Two replies are queued for one route and used in order: first the 502, then the HTML with
    // its own content type after a 10 ms delay.
    EXPECT_EQ(post(control + "fail-next", {{"route", kSignInWithPassword},
                                           {"status", 200},
                                           {"body", "<html>"},
                                           {"content_type", "text/html"},
                                           {"delay_ms", 10}})
                  .status,
              204);
    EXPECT_EQ(sign_in("http@zelo.test", "secret 1").status, 502);
    const HttpResponse scripted_html = sign_in("http@zelo.test", "secret 1");
    EXPECT_EQ(scripted_html.body, "<html>");
    EXPECT_EQ(scripted_html.header("Content-Type"), "text/html");
    EXPECT_EQ(post(control + "fail-next", {{"route", kRefresh}, {"close_without_reply", true}}).status, 204);
    // A client of its own, so that no kept-alive connection invites a retry.
    EXPECT_FALSE(make_client()->post(token_url()).form_body({{"grant_type", "refresh_token"}}).send());
    EXPECT_EQ(stack->requests(kRefresh).size(), 1u);

    EXPECT_EQ(post(control + "enumeration-protection", {{"enabled", false}}).status, 204);
    EXPECT_EQ(body_of(sign_in("nobody@zelo.test", "x")), identity_refusal("EMAIL_NOT_FOUND"));

    EXPECT_EQ(post(control + "token-lifetime", {{"seconds", 0}}).status, 204);
    const json short_lived = sign_in_demo();
    // A lifetime of 0 shows as "0", and a mint with that token is refused at once.
    EXPECT_EQ(short_lived.value("expiresIn", ""), "0");
    EXPECT_EQ(mint(short_lived.value("idToken", "")).status, 401);
    EXPECT_EQ(post(control + "token-lifetime", {{"seconds", 600}}).status, 204);
    const std::string token = mint_demo();
    EXPECT_EQ(post(control + "advance-clock", {{"seconds", 300}}).status, 204);
    // Three hundred seconds after minting, the custom token is refused, matching
    // ACustomTokenExpiresAfterFiveMinutes.
    EXPECT_EQ(exchange(token).status, 401);
    EXPECT_EQ(post(control + "delay", {{"route", kExchange}, {"delay_ms", 1}}).status, 204);

    const json exchanges = body_of(get(control + "exchanges"));
    // The exchange log holds only the expired attempt. The email is filled in for the genuine
    // token even though it was refused.
    EXPECT_EQ(exchanges, json::array({{{"token", token},
                                       {"uid", "demo-user-0001"},
                                       {"email", "demo@zelo.test"},
                                       {"accepted", false}}}));
    // The route filter keeps the two mints: the refused one with the zero-lifetime token, and the
    // one in mint_demo. seen[0] is the first of them.
    const json seen = body_of(get(control + "requests?route=" + std::string(kMint)));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], json({{"route", kMint},
                             {"query", ""},
                             {"authorization", "Bearer " + short_lived.value("idToken", "")},
                             {"content_type", "application/json"},
                             {"body", R"({"data":{}})"}}));
    // The unfiltered log counts every route: all sign-ins, one refresh, two mints and one
    // exchange. The /_devstack calls themselves are not logged.
    EXPECT_EQ(body_of(get(control + "requests")).size(),
              stack->requests(kSignInWithPassword).size() + 1 + 2 + 1);

    struct Refused {
        const char* name;
        const char* endpoint;
        json body;
    };
    // The refused cases cover an unknown route, a status below 100 or given as text, a negative
    // delay, a missing or empty email, a missing password, a flag given as text, a negative or
    // fractional lifetime, a body that is not an object, a delay without route and a protection
    // call without its flag.
    const std::vector<Refused> refused = {
        {"unknown route", "fail-next", {{"route", "signUp"}, {"status", 500}}},
        {"status out of range", "fail-next", {{"route", kMint}, {"status", 99}}},
        {"status a string", "fail-next", {{"route", kMint}, {"status", "500"}}},
        {"negative delay", "fail-next", {{"route", kMint}, {"delay_ms", -1}}},
        {"account without email", "accounts", {{"password", "x"}}},
        {"account with empty email", "accounts", {{"email", ""}, {"password", "x"}}},
        {"account without password", "accounts", {{"email", "a@zelo.test"}}},
        {"disabled not a flag",
         "accounts",
         {{"email", "a@zelo.test"}, {"password", "x"}, {"disabled", "yes"}}},
        {"negative lifetime", "token-lifetime", {{"seconds", -5}}},
        {"fractional lifetime", "token-lifetime", {{"seconds", 1.5}}},
        {"not an object", "token-lifetime", json::array({1})},
        {"delay without route", "delay", {{"delay_ms", 5}}},
        {"protection without flag", "enumeration-protection", json::object()},
    };
    for (const Refused& test_case : refused) {
        SCOPED_TRACE(test_case.name);
        const HttpResponse response = post(control + test_case.endpoint, test_case.body);
        EXPECT_EQ(response.status, 400);
        EXPECT_TRUE(body_of(response)["error"].is_string()) << response.body;
    }
    // Nothing refused was queued: the mint answers for itself.
    EXPECT_EQ(mint(sign_in_demo().value("idToken", "")).status, 200);
}

TEST_F(DevstackTest, ControlRoutesAnswerOnlyTheirOwnHostAndJsonBodies) {
    const std::string origin = stack->dashboard_origin();
    const std::string port = origin.substr(origin.rfind(':') + 1);
    // The identity service's port, to show that the right host with another service's port is
    // refused.
    const std::string other_port = stack->identity_origin().substr(stack->identity_origin().rfind(':') + 1);
    const std::string reveal = R"({"enabled":false})";
    const std::string protect = R"({"enabled":true})";
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::vector<std::string> hosts;  // one Host header each
        std::string content_type;        // empty: none
        std::string body;
        int status;
    };
    const std::string own = "127.0.0.1:" + port;
    const std::string json_type = "application/json";
    const std::vector<Case> cases = {
        {"own address", "GET", "/_devstack/exchanges", {own}, "", "", 200},
        {"localhost", "GET", "/_devstack/requests", {"localhost:" + port}, "", "", 200},
        {"localhost in capitals", "GET", "/_devstack/exchanges", {"LocalHost:" + port}, "", "", 200},
        // What a page sends once its own name resolves to 127.0.0.1 (DNS rebinding).
        {"another name", "GET", "/_devstack/exchanges", {"attacker.example:" + port}, "", "", 403},
        {"a name that ends like ours", "GET", "/_devstack/exchanges", {"x.127.0.0.1:" + port}, "", "", 403},
        {"no port", "GET", "/_devstack/exchanges", {"127.0.0.1"}, "", "", 403},
        {"another port", "GET", "/_devstack/exchanges", {"127.0.0.1:" + other_port}, "", "", 403},
        {"no Host", "GET", "/_devstack/exchanges", {}, "", "", 403},
        {"two Hosts", "GET", "/_devstack/exchanges", {own, "attacker.example:" + port}, "", "", 403},
        {"another name posting JSON",
         "POST",
         "/_devstack/enumeration-protection",
         {"attacker.example:" + port},
         json_type,
         reveal,
         403},
        // What a cross-site form or a fetch() that needs no preflight can send.
        {"plain text", "POST", "/_devstack/enumeration-protection", {own}, "text/plain", reveal, 415},
        {"a form",
         "POST",
         "/_devstack/enumeration-protection",
         {own},
         "application/x-www-form-urlencoded",
         "enabled=false",
         415},
        {"multipart",
         "POST",
         "/_devstack/enumeration-protection",
         {own},
         "multipart/form-data; boundary=x",
         "--x\r\nContent-Disposition: form-data; name=\"enabled\"\r\n\r\nfalse\r\n--x--\r\n",
         415},
        {"no type", "POST", "/_devstack/enumeration-protection", {own}, "", reveal, 415},
        {"JSON with a charset",
         "POST",
         "/_devstack/enumeration-protection",
         {own},
         "application/json; charset=utf-8",
         protect,
         204},
        {"JSON in capitals",
         "POST",
         "/_devstack/enumeration-protection",
         {"localhost:" + port},
         "Application/JSON",
         protect,
         204},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::string request = std::string(test_case.method) + " " + test_case.path + " HTTP/1.1\r\n";
        // One Host header is written per entry, so an empty list sends none and two entries send
        // two.
        for (const std::string& host : test_case.hosts)
            request += "Host: " + host + "\r\n";
        if (!test_case.content_type.empty())
            request += "Content-Type: " + test_case.content_type + "\r\n";
        request += "Connection: close\r\nContent-Length: " + std::to_string(test_case.body.size()) +
                   "\r\n\r\n" + test_case.body;
        const std::string response = raw_http(origin, request);
        ASSERT_TRUE(response.starts_with("HTTP/1.1 " + std::to_string(test_case.status) + " ")) << response;
        // Every refusal, whether 403 or 415, carries a string error member.
        if (test_case.status >= 400) {
            EXPECT_TRUE(raw_body(response)["error"].is_string()) << response;
        }
    }
    // No refused request took effect: the sign-in still hides which emails exist.
    EXPECT_EQ(body_of(sign_in("nobody@zelo.test", "x")), identity_refusal("INVALID_LOGIN_CREDENTIALS"));
}

// The permission bits of a file or folder.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    // The mask keeps the permission bits plus the setuid, setgid and sticky bits. A failed stat
    // gives 0, so a missing path fails any mode comparison.
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The lines a devstack reports about its state file; any thread may add one.
class ReportedLines {
  public:
    // The callback captures its own copy of the shared pointer, so it keeps the vector alive even
    // after this ReportedLines is gone, and Guarded orders appends from different threads.
    StateReport sink() const {
        return [lines = m_lines](const std::string& line) {
            lines->with([&line](std::vector<std::string>& all) { all.push_back(line); });
        };
    }
    // Returns a copy of the lines taken under the guard, so later appends do not change it.
    std::vector<std::string> lines() const { return m_lines->get(); }

  private:
    std::shared_ptr<Guarded<std::vector<std::string>>> m_lines =
        std::make_shared<Guarded<std::vector<std::string>>>();
};

Options with_state_file(const std::filesystem::path& file, const ReportedLines& reported) {
    // Only the state file and the report callback are set, and every other option keeps its
    // default.
    Options options;
    options.state_file = file;
    options.report = reported.sink();
    return options;
}

TEST_F(DevstackTest, AccountsAndTokensOutliveARestartWithAStateFile) {
    const test::TempFolder folder;
    // Two missing folders lie above the file, and the stack must create both with mode 0700.
    const std::filesystem::path file = folder.path() / "state" / "devstack" / "state.json";
    const ReportedLines reported;
    stack = std::make_unique<Devstack>(with_state_file(file, reported));
    const json first = sign_in_demo();
    const std::string id_token = first.value("idToken", "");
    const std::string refresh_token = first.value("refreshToken", "");
    stack->add_account({"kept-uid", "kept@zelo.test", "kept password", false});
    // Five wrong passwords lock the kept account. The second run must still find it locked.
    for (int attempt = 0; attempt < 5; ++attempt)
        sign_in("kept@zelo.test", kWrongPassword);
    stack->set_token_lifetime(0s);
    const std::string expired = sign_in_demo().value("idToken", "");
    stack.reset();

    // The file is checked after the stack is destroyed, when it must be complete on disk.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(folder.path() / "state"), 0700u);
    EXPECT_EQ(mode_of(folder.path() / "state" / "devstack"), 0700u);
    const std::string saved = test::file_bytes(file);
    EXPECT_NE(saved.find(id_token), std::string::npos);
    // The expired token is not written to the file, while the current ID token is.
    EXPECT_EQ(saved.find(expired), std::string::npos);
    // The new file was renamed into place; no temporary one is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    stack = std::make_unique<Devstack>(with_state_file(file, reported));
    EXPECT_EQ(mint(id_token).status, 200);
    const HttpResponse refreshed = refresh(refresh_token);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_EQ(body_of(refreshed).value("user_id", ""), "demo-user-0001");
    EXPECT_EQ(mint(expired).status, 401);
    // The account is known, and still locked by the wrong passwords of the first run.
    const json locked = body_of(sign_in("kept@zelo.test", "kept password"));
    EXPECT_TRUE(locked["error"].value("message", "").starts_with("TOO_MANY_ATTEMPTS_TRY_LATER")) << locked;
    // The ID token keeps the expiry it was issued with.
    stack->advance_clock(3600s);
    EXPECT_EQ(mint(id_token).status, 401);
    // Reading and writing a valid file reports no lines.
    EXPECT_EQ(reported.lines(), std::vector<std::string>());

    // Without the file nothing is known: the answers above came from it.
    stack = std::make_unique<Devstack>();
    EXPECT_EQ(mint(id_token).status, 401);
    EXPECT_EQ(body_of(refresh(refresh_token)), token_refusal("INVALID_REFRESH_TOKEN"));
}

// The demo keeps its notifications over a restart: the same documents, to the microsecond, whatever the
// clock's offset was.
TEST_F(DevstackTest, NotificationsOutliveARestartWithAStateFile) {
    const test::TempFolder folder;
    const std::filesystem::path file = folder.path() / "state.json";
    const ReportedLines reported;
    stack = std::make_unique<Devstack>(with_state_file(file, reported));
    const std::string uid = demo_account().uid;
    // The clock offset is set before any notification is added, so the generated one is created at
    // the moved time. The restart must keep that stored time even though the new stack starts
    // without the offset.
    stack->advance_clock(90s);
    stack->add_notification(uid, {"dated", "42", "Research assistant", "proj", "Line one\nline \"two\"", true,
                                  december_14(3h + 4min + 5s + 123456us), CreatedAtField::Present});
    stack->add_notification(uid, {"undated", "", "", "", "", false, std::nullopt, CreatedAtField::Missing});
    const std::string now_id = stack->add_notification(uid, {});
    stack->add_notification("other-user", {});
    json unordered = program_query();
    unordered["structuredQuery"].erase("orderBy");
    // Signs in anew for each query, so the comparison needs no token that outlived the restart.
    const auto documents = [&](const json& query) {
        json found = json::array();
        for (const json& row : body_of(run_query(uid, sign_in_demo().value("idToken", ""), query)))
            found.push_back(row["document"]);
        return found;
    };
    const json before = documents(unordered);
    // Three documents belong to the demo user. The other user's is left out.
    ASSERT_EQ(before.size(), 3u) << before;

    stack.reset();
    stack = std::make_unique<Devstack>(with_state_file(file, reported));
    // Whole documents are compared, including createTime, updateTime and the multi-line message
    // with quotes, so everything survives to the microsecond.
    EXPECT_EQ(documents(unordered), before);
    EXPECT_EQ(document_ids(run_query(uid, sign_in_demo().value("idToken", ""))),
              std::vector<std::string>({now_id, "dated"}));
    EXPECT_EQ(reported.lines(), std::vector<std::string>());
}

TEST_F(DevstackTest, AStateFileThatMakesNoSenseIsSetAsideOnceAndTheDevstackStartsFresh) {
    // The expiry is a day ahead in milliseconds since the epoch, the unit the saved id_tokens use.
    const auto in_a_day = std::chrono::duration_cast<std::chrono::milliseconds>(
        (std::chrono::system_clock::now() + 24h).time_since_epoch());
    const json account = {{"uid", "saved-uid"},
                          {"email", "saved@zelo.test"},
                          {"password", "saved password"},
                          {"disabled", false},
                          {"failed_sign_ins", 0}};
    const json token = {{"token", "saved-id-token"}, {"uid", "saved-uid"}, {"expires_ms", in_a_day.count()}};
    const json note = {{"uid", "saved-uid"},
                       {"id", "saved-note"},
                       {"agent_id", "42"},
                       {"agent_name", ""},
                       {"project_slug", ""},
                       {"message", "kept"},
                       {"read", false},
                       {"created_at", "2026-12-14T03:04:05.123456Z"},
                       {"create_time", "2026-12-14T03:04:05.123456Z"},
                       {"update_time", "2026-12-14T03:04:06.000000Z"}};
    // A complete version-1 file with one of each record. The unknown member is ignored, as the "a
    // good file" case shows.
    const json good = {{"version", 1},
                       {"accounts", json::array({account})},
                       {"id_tokens", json::array({token})},
                       {"refresh_tokens", json::array({{{"token", "saved-refresh"}, {"uid", "saved-uid"}}})},
                       {"sessions", json::array()},
                       {"notifications", json::array({note})},
                       {"from_a_later_devstack", true}};
    // Returns the good file with one member replaced, already serialised, to fill the optional
    // bytes of a case.
    const auto with = [&good](const char* key, const json& value) {
        json changed = good;
        changed[key] = value;
        return std::optional<std::string>(changed.dump());
    };
    json no_email = account;
    no_email.erase("email");
    json same_email = account;
    same_email["uid"] = "other-uid";
    json soon = token;
    soon["expires_ms"] = "soon";
    json before_notifications = good;
    before_notifications.erase("notifications");
    // Returns an array holding the note with one member changed, to serve as the notifications
    // member.
    const auto note_with = [&note](const char* key, const json& value) {
        json changed = note;
        changed[key] = value;
        return json::array({changed});
    };

    enum class Verdict { Used, SetAside };
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // nullopt: a folder in the file's place
        Verdict verdict;
    };
    // A file is set aside when it is not a JSON object, has another version, a member of the wrong
    // type, a missing email, a duplicate email, token or notification, a bad notification id, uid,
    // time or flag, or a key given twice. A missing notifications member and an undated note are
    // accepted.
    const std::vector<Case> cases = {
        {"a good file", good.dump(), Verdict::Used},
        {"cut short", good.dump().substr(0, 40), Verdict::SetAside},
        {"empty", "", Verdict::SetAside},
        {"not an object", "[1]", Verdict::SetAside},
        {"another version", with("version", 2), Verdict::SetAside},
        {"accounts not an array", with("accounts", json::object()), Verdict::SetAside},
        {"an account without email", with("accounts", json::array({no_email})), Verdict::SetAside},
        {"two accounts with one email", with("accounts", json::array({account, same_email})),
         Verdict::SetAside},
        {"an expiry that is no number", with("id_tokens", json::array({soon})), Verdict::SetAside},
        {"a token twice", with("id_tokens", json::array({token, token})), Verdict::SetAside},
        {"a file from before notifications", before_notifications.dump(), Verdict::Used},
        {"an undated notification", with("notifications", note_with("created_at", nullptr)), Verdict::Used},
        {"notifications not an array", with("notifications", json::object()), Verdict::SetAside},
        {"a notification twice", with("notifications", json::array({note, note})), Verdict::SetAside},
        {"a notification id with a slash", with("notifications", note_with("id", "a/b")), Verdict::SetAside},
        {"a notification without uid", with("notifications", note_with("uid", "")), Verdict::SetAside},
        {"a creation time that is no time", with("notifications", note_with("created_at", "yesterday")),
         Verdict::SetAside},
        {"a read flag that is text", with("notifications", note_with("read", "no")), Verdict::SetAside},
        {"a key twice", R"({"version":1,"version":1})", Verdict::SetAside},
        {"a folder in its place", std::nullopt, Verdict::SetAside},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const test::TempFolder folder;
        const std::filesystem::path file = folder.path() / "state.json";
        std::filesystem::path broken = file;
        broken += ".broken";
        // A case without bytes puts a folder where the file should be, so reading it fails.
        if (test_case.bytes)
            test::write_file_bytes(file, *test_case.bytes);
        else
            std::filesystem::create_directory(file);
        const ReportedLines reported;
        stack = std::make_unique<Devstack>(with_state_file(file, reported));
        // The demo account is there either way.
        sign_in_demo();

        if (test_case.verdict == Verdict::Used) {
            EXPECT_EQ(reported.lines(), std::vector<std::string>());
            EXPECT_EQ(mint("saved-id-token").status, 200);
            EXPECT_EQ(refresh("saved-refresh").status, 200);
            EXPECT_EQ(sign_in("saved@zelo.test", "saved password").status, 200);
            EXPECT_FALSE(std::filesystem::exists(broken));
            json unordered = program_query();
            unordered["structuredQuery"].erase("orderBy");
            const HttpResponse notes = run_query("saved-uid", "saved-id-token", unordered);
            // The file from before notifications has no saved note, so the query answers only the
            // one-row readTime shape.
            if (test_case.bytes->find("saved-note") == std::string::npos) {
                EXPECT_EQ(body_of(notes)[0].size(), 1u) << notes.body;
                continue;
            }
            const json document = body_of(notes)[0]["document"];
            EXPECT_EQ(
                document.value("name", ""),
                "projects/zelo-local/databases/(default)/documents/notifications/saved-uid/items/saved-note");
            EXPECT_EQ(document["fields"]["message"], json({{"stringValue", "kept"}}));
            // The saved update time is kept exactly as in the file, not replaced by the time of
            // loading.
            EXPECT_EQ(document.value("updateTime", ""), "2026-12-14T03:04:06.000000Z");
            continue;
        }
        const std::vector<std::string> lines = reported.lines();
        // A file that cannot be used is reported exactly once: the file's name, the reason in
        // parentheses, and where it was moved.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("the state file " + file.string() + " is of no use (")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("; moved it to " + broken.string() + " and started fresh"))
            << lines[0];
        EXPECT_EQ(lines[0].find('\n'), std::string::npos);
        // The moved file keeps the bad bytes unchanged. A folder is moved as a folder.
        if (test_case.bytes) {
            EXPECT_EQ(test::file_bytes(broken), *test_case.bytes);
        } else {
            EXPECT_TRUE(std::filesystem::is_directory(broken));
        }
        // Nothing from the set-aside file was loaded: the saved token and account are unknown.
        EXPECT_EQ(mint("saved-id-token").status, 401);
        EXPECT_EQ(body_of(sign_in("saved@zelo.test", "saved password")),
                  identity_refusal("INVALID_LOGIN_CREDENTIALS"));
        // A fresh state took the file's place.
        EXPECT_NE(test::file_bytes(file).find("demo@zelo.test"), std::string::npos);
    }
}

TEST_F(DevstackTest, AStateFileThatCannotBeWrittenIsReportedOnceAndTheStandInsGoOn) {
    const test::TempFolder folder;
    // A plain file named "plain" stands where the state file's parent folder must be created, so
    // no save can succeed.
    test::write_file_bytes(folder.path() / "plain", "a file where a folder should be");
    const std::filesystem::path file = folder.path() / "plain" / "state.json";
    const ReportedLines reported;
    stack = std::make_unique<Devstack>(with_state_file(file, reported));
    // Three rounds each change the state. One reported line in total shows that repeated save
    // failures are reported only once.
    for (int attempt = 0; attempt < 3; ++attempt)
        mint(sign_in_demo().value("idToken", ""));
    const std::vector<std::string> lines = reported.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("cannot save the state to " + file.string() + ": ")) << lines[0];
}

struct Origins {
    std::string dashboard;
    std::string identity;
    std::string functions;
    std::string database;
    std::string google;
    std::string update;
    // The third ready line, naming the update offer.
    std::string update_offer;  // the third line, without its newline
};

// The origins from the program's three lines, when they are exactly as the run command expects them.
std::optional<Origins> read_ready_lines(const std::string& output) {
    // Every other word is a name; the whole text is compared below.
    std::istringstream words(output);
    std::string name;
    Origins origins;
    words >> name >> name >> name >> origins.dashboard >> name >> origins.identity >> name >>
        origins.functions >> name >> origins.database >> name >> origins.google >> name >> origins.update;
    const auto is_loopback_origin = [](const std::string& origin) {
        const std::string prefix = "http://127.0.0.1:";
        // The origin must be the loopback prefix followed by one or more digits and nothing else,
        // so a trailing slash or path fails.
        return origin.starts_with(prefix) && origin.size() > prefix.size() &&
               std::all_of(origin.begin() + static_cast<std::ptrdiff_t>(prefix.size()), origin.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    // Word extraction ignores spacing, so the first line is rebuilt and compared whole, which
    // checks single spaces and exact names.
    const std::string first_line = "devstack ready: dashboard " + origins.dashboard + " identity " +
                                   origins.identity + " functions " + origins.functions + " database " +
                                   origins.database + " google " + origins.google + " update " +
                                   origins.update + "\n";
    const std::string two_lines = first_line + "demo account: demo@zelo.test password zelo-demo\n";
    // There must be exactly three lines in total, so anything printed after the ready lines makes
    // the result empty.
    if (!output.starts_with(two_lines) || !output.ends_with("\n") ||
        std::count(output.begin(), output.end(), '\n') != 3 || !is_loopback_origin(origins.dashboard) ||
        !is_loopback_origin(origins.identity) || !is_loopback_origin(origins.functions) ||
        !is_loopback_origin(origins.database) || !is_loopback_origin(origins.google) ||
        !is_loopback_origin(origins.update)) {
        return std::nullopt;
    }
    // The third line is the rest of the text without its final newline.
    origins.update_offer = output.substr(two_lines.size(), output.size() - two_lines.size() - 1);
    return origins;
}

// The program's command line with every port left to the kernel; later options override these.
std::vector<std::string> program_on_free_ports() {
    return {ZELO_DEVSTACK_PROGRAM,
            "--dashboard-port",
            "0",
            "--identity-port",
            "0",
            "--functions-port",
            "0",
            "--database-port",
            "0",
            "--google-port",
            "0",
            "--update-port",
            "0"};
}

// The program as the run command starts it: its ready line, a real sign-in, its state file, and a clean end
// on a signal. Each test has a home of its own, so the program never sees the user's state.
class DevstackProgramTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(m_client, nullptr); }

    // m_home's environment without XDG_STATE_HOME, so the state goes under HOME unless a test says otherwise.
    test::Environment environment() const {
        // The test home's variables are taken with XDG_STATE_HOME removed, so by default the
        // program's state lands under the test home's HOME.
        test::Environment environment = m_home.environment();
        test::unset_environment_variable(environment, "XDG_STATE_HOME");
        return environment;
    }

    // Starts the program on free ports with `options` after the port options, and waits for its three lines.
    std::optional<Origins> start(const std::vector<std::string>& options,
                                 const test::Environment& environment) {
        // The extra options follow the port options, so a test can override a port.
        std::vector<std::string> argv = program_on_free_ports();
        argv.insert(argv.end(), options.begin(), options.end());
        auto started = test::ChildProcess::start(argv, environment);
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return std::nullopt;
        }
        // The running child is kept in m_program so stop and the output checks reach it after
        // start returns.
        m_program.emplace(std::move(*started));
        // The raw output is kept even when parsing fails, so the failing assertion can show it.
        m_output = wait_for_ready(*m_program);
        return read_ready_lines(m_output);
    }

    // Ends the program with `signal`; it must end cleanly.
    void stop(int signal = SIGTERM) {
        // The program must take the signal and exit with status 0 within 20 s.
        ASSERT_TRUE(m_program->send_signal(signal));
        EXPECT_EQ(m_program->wait_for_exit(20s), 0);
    }

    HttpResponse post(const std::string& url, const json& body, const std::string& bearer = {}) {
        return post_json(*m_client, url, body, bearer);
    }
    json sign_in_demo(const Origins& origins) {
        // The key comes from the build, not from a running Devstack, because the program runs in
        // another process.
        const HttpResponse response =
            post(origins.identity + "/v1/accounts:signInWithPassword?key=" + ZELO_DEVSTACK_WEB_API_KEY,
                 {{"email", "demo@zelo.test"}, {"password", "zelo-demo"}, {"returnSecureToken", true}});
        EXPECT_EQ(response.status, 200) << response.body;
        return body_of(response);
    }
    int mint_status(const Origins& origins, const std::string& id_token) {
        return post(origins.functions + "/mintWebSSOToken", {{"data", json::object()}}, id_token).status;
    }
    int refresh_status(const Origins& origins, const std::string& refresh_token) {
        // Sends the refresh as JSON, which the token endpoint also accepts. A refused refresh
        // gives 400.
        return post(origins.identity + "/v1/token?key=" + ZELO_DEVSTACK_WEB_API_KEY,
                    {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}})
            .status;
    }

    // Waits for the three lines the program prints once it listens.
    static std::string wait_for_ready(test::ChildProcess& program) {
        // Polls every 10 ms for up to 20 s, and stops early when the program exits. On timeout the
        // output read so far is returned, with both streams recorded in the failure.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::string text;
        while (std::chrono::steady_clock::now() < deadline && program.is_running()) {
            text = program.stdout_text();
            if (std::count(text.begin(), text.end(), '\n') >= 3)
                return text;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no ready line; stdout: " << program.stdout_text()
                      << " stderr: " << program.stderr_text();
        return text;
    }

    // Each test gets its own home folder, so state from one test or from the user never reaches
    // another.
    const test::TestHome m_home;
    std::shared_ptr<HttpClient> m_client = make_client();
    std::optional<test::ChildProcess> m_program;
    std::string m_output;  // the three ready lines of the latest start
};

TEST_F(DevstackProgramTest, ServesTheDemoAccountAndEndsCleanlyOnASignal) {
    struct Case {
        const char* name;
        int signal;
        const char* state_home;  // XDG_STATE_HOME under the test's folder; nullptr: unset
        std::filesystem::path state_folder;
    };
    // The expected folders follow the XDG base directory rules: $XDG_STATE_HOME/zelo-devstack when
    // it is set, else $HOME/.local/state/zelo-devstack.
    const std::vector<Case> cases = {
        {"SIGTERM, state under HOME", SIGTERM, nullptr, m_home.home() / ".local" / "state" / "zelo-devstack"},
        {"SIGINT, state under XDG_STATE_HOME", SIGINT, "xdg-state",
         m_home.root() / "xdg-state" / "zelo-devstack"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        test::Environment environment = this->environment();
        if (test_case.state_home != nullptr)
            test::set_environment_variable(environment, "XDG_STATE_HOME",
                                           (m_home.root() / test_case.state_home).string());
        const std::optional<Origins> ready = start({}, environment);
        ASSERT_TRUE(ready) << m_output;
        // Without update options, the offer line reports a version and no package.
        EXPECT_EQ(ready->update_offer, "update server offers 0.3.0 (no package)");

        const json answer = sign_in_demo(*ready);
        const HttpResponse minted = post(ready->functions + "/mintWebSSOToken", {{"data", json::object()}},
                                         answer.value("idToken", ""));
        ASSERT_EQ(minted.status, 200);
        const std::string custom_token = body_of(minted)["result"].value("customToken", "");
        const HttpResponse notifications =
            post(ready->database + "/v1/projects/zelo-local/databases/(default)/documents/notifications/" +
                     demo_account().uid + ":runQuery",
                 program_query(), answer.value("idToken", ""));
        EXPECT_EQ(notifications.status, 200) << notifications.body;
        const auto exchanges = m_client->get(ready->dashboard + "/_devstack/exchanges").send();
        ASSERT_TRUE(exchanges);
        // Sign-in, mint and query leave no exchange, so the log is an empty array.
        EXPECT_EQ(body_of(*exchanges), json::array());

        stop(test_case.signal);
        EXPECT_EQ(m_program->stderr_text(), "");
        // Nothing per request, and never a token.
        EXPECT_EQ(m_program->stdout_text(), m_output);
        for (const std::string& secret :
             {answer.value("idToken", ""), answer.value("refreshToken", ""), custom_token}) {
            EXPECT_EQ(m_program->stdout_text().find(secret), std::string::npos);
        }
        // The state went where the XDG base directory rules put it, for this user's eyes only.
        EXPECT_EQ(mode_of(test_case.state_folder), 0700u);
        EXPECT_EQ(mode_of(test_case.state_folder / "state.json"), 0600u);
        EXPECT_NE(
            test::file_bytes(test_case.state_folder / "state.json").find(answer.value("refreshToken", "")),
            std::string::npos);
    }
}

TEST_F(DevstackProgramTest, GoogleSignInTakesTheDeploymentsDesktopClientAndNeverPrintsItsSecret) {
    const std::optional<Origins> ready = start({"--no-state"}, environment());
    ASSERT_TRUE(ready) << m_output;
    const std::string redirect_uri = "http://127.0.0.1:50000";
    // Forty-three characters is the shortest code verifier PKCE allows. With method plain the
    // challenge equals the verifier.
    const std::string verifier(43, 'v');

    httplib::Client browser(ready->google);
    // URL encoding is turned off because serialize_form_urlencoded has already encoded the query,
    // and encoding again would change it.
    browser.set_url_encode(false);
    const httplib::Result page = browser.Get(
        "/o/oauth2/v2/auth?" + serialize_form_urlencoded({{"client_id", ZELO_DEVSTACK_DESKTOP_CLIENT_ID},
                                                          {"redirect_uri", redirect_uri},
                                                          {"response_type", "code"},
                                                          {"scope", "openid email profile"},
                                                          {"code_challenge", verifier},
                                                          {"code_challenge_method", "plain"}}));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    const std::string marker = "name=\"request\" value=\"";
    // The chooser page holds a request id in a form field, and it is taken up to the next quote.
    const size_t id_start = page->body.find(marker) + marker.size();
    const std::string request_id = page->body.substr(id_start, page->body.find('"', id_start) - id_start);
    const httplib::Result chosen =
        browser.Post("/o/oauth2/v2/auth/choose",
                     serialize_form_urlencoded({{"request", request_id}, {"email", "demo@zelo.test"}}),
                     "application/x-www-form-urlencoded");
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->status, 302) << chosen->body;
    const std::string location = chosen->get_header_value("Location");
    // The code sits in the redirect's Location between "code=" and the next '&', or the end of the
    // URL.
    const size_t code_start = location.find("code=") + 5;
    const std::string code = location.substr(code_start, location.find('&', code_start) - code_start);

    auto token = m_client->post(ready->google + "/token")
                     .form_body({{"code", code},
                                 {"client_id", ZELO_DEVSTACK_DESKTOP_CLIENT_ID},
                                 {"code_verifier", verifier},
                                 {"redirect_uri", redirect_uri},
                                 {"grant_type", "authorization_code"},
                                 {"client_secret", ZELO_DEVSTACK_DESKTOP_CLIENT_SECRET}})
                     .timeout_seconds(20)
                     .send();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->status, 200) << token->body;
    const std::string id_token = body_of(*token).value("id_token", "");
    // The Google ID token from the token endpoint is traded at the identity service, and the demo
    // account's uid comes back.
    const HttpResponse signed_in =
        post(ready->identity + "/v1/accounts:signInWithIdp?key=" + ZELO_DEVSTACK_WEB_API_KEY,
             {{"postBody", "id_token=" + id_token + "&providerId=google.com"},
              {"requestUri", "http://localhost"},
              {"returnIdpCredential", true},
              {"returnSecureToken", true}});
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(body_of(signed_in).value("localId", ""), demo_account().uid);

    stop();
    EXPECT_EQ(m_program->stderr_text(), "");
    EXPECT_EQ(m_program->stdout_text(), m_output);
    // The client secret was sent to the token endpoint but must never appear in the program's
    // output.
    EXPECT_EQ(m_program->stdout_text().find(ZELO_DEVSTACK_DESKTOP_CLIENT_SECRET), std::string::npos);
}

TEST_F(DevstackProgramTest, ASignInOutlivesARestartOnTheSameStateFile) {
    const test::TempFolder folder;
    const std::string file = (folder.path() / "state.json").string();
    const std::optional<Origins> first = start({"--state", file}, environment());
    ASSERT_TRUE(first) << m_output;
    const json answer = sign_in_demo(*first);
    const std::string id_token = answer.value("idToken", "");
    const std::string refresh_token = answer.value("refreshToken", "");
    stop();
    EXPECT_EQ(m_program->stderr_text(), "");

    const std::optional<Origins> second = start({"--state", file}, environment());
    ASSERT_TRUE(second) << m_output;
    EXPECT_EQ(mint_status(*second, id_token), 200);
    EXPECT_EQ(refresh_status(*second, refresh_token), 200);
    stop();
    EXPECT_EQ(m_program->stderr_text(), "");

    // Kept in memory only: the tokens are unknown, and nothing is written under HOME.
    for (const std::vector<std::string>& in_memory :
         {std::vector<std::string>{"--no-state"}, {"--state", ""}}) {
        SCOPED_TRACE(in_memory[0]);
        const std::optional<Origins> fresh = start(in_memory, environment());
        ASSERT_TRUE(fresh) << m_output;
        EXPECT_EQ(mint_status(*fresh, id_token), 401);
        // The refresh endpoint refuses the unknown token with 400, while the mint refuses the
        // unknown ID token with 401.
        EXPECT_EQ(refresh_status(*fresh, refresh_token), 400);
        stop();
        EXPECT_EQ(m_program->stderr_text(), "");
    }
    // No in-memory run created HOME's .local folder.
    EXPECT_FALSE(std::filesystem::exists(m_home.home() / ".local"));
}

TEST_F(DevstackProgramTest, OffersTheUpdatePackageAndVersionItIsGiven) {
    const test::TempFolder folder;
    const std::filesystem::path package = folder.path() / "zelo-build";
    // The length is given as 17 so the embedded NUL byte and the text after it are written.
    test::write_file_bytes(package, std::string("new program\0bytes", 17));
    // Without --update-version the package is offered as the version zelo-next is built as.
    const std::optional<Origins> ready =
        start({"--no-state", "--update-package", package.string()}, environment());
    const std::string next = ZELO_NEXT_VERSION;
    ASSERT_TRUE(ready) << m_output;
    EXPECT_EQ(ready->update_offer,
              "update server offers " + next + " (" + package.string() + " for linux-x86_64)");

    const auto manifest = m_client->get(ready->update + "/desktop/latest.json").send();
    ASSERT_TRUE(manifest);
    const json offered = body_of(*manifest);
    EXPECT_EQ(offered["version"], next);
    const json& platform = offered["platforms"]["linux-x86_64"];
    // The package URL follows the pattern zelo-<version>-linux-x86_64 under /desktop/packages.
    EXPECT_EQ(platform.value("url", ""), ready->update + "/desktop/packages/zelo-" + next + "-linux-x86_64");
    const auto bytes = m_client->get(platform.value("url", "")).send();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->body, std::string("new program\0bytes", 17));
    // Prehashed, with the deployment's key (whose id the public key file names).
    const std::string signature = base64_decode(platform.value("signature", "")).value_or("");
    // The decoded signature's comment line must name the package file followed by "hashed".
    EXPECT_NE(signature.find("\tfile:zelo-" + next + "-linux-x86_64\thashed\n"), std::string::npos)
        << signature;
    const std::string public_key = test::file_bytes(ZELO_DEVSTACK_UPDATE_PUBLIC_KEY_FILE);
    // Decodes 56 base64 characters of the key file's second line and takes eight bytes from offset
    // 2 as the key id. A failed decode gives text that will not match.
    const std::string key_id =
        base64_decode(public_key.substr(public_key.find('\n') + 1, 56)).value_or("??unknown").substr(2, 8);
    const std::string signature_line = signature.substr(signature.find('\n') + 1, 100);
    // The first ten decoded bytes of the signature line must be "ED" followed by that key id,
    // which ties the signature to the key in the public key file.
    EXPECT_EQ(base64_decode(signature_line).value_or("").substr(0, 10), "ED" + key_id);
    stop();
    EXPECT_EQ(m_program->stderr_text(), "");

    // A version alone offers no package; a package that cannot be read ends the program with the reason.
    ASSERT_TRUE(start({"--no-state", "--update-version", "0.2.0"}, environment())) << m_output;
    // A version alone is offered with no package.
    EXPECT_EQ(read_ready_lines(m_output)->update_offer, "update server offers 0.2.0 (no package)");
    stop();
    std::vector<std::string> argv = program_on_free_ports();
    argv.insert(argv.end(), {"--no-state", "--update-version", "0.4.0", "--update-package",
                             (folder.path() / "missing").string()});
    // The program must fail before it would listen, so it is run to completion with a 20 s limit
    // rather than started and waited on.
    const auto unreadable = test::run_command(argv, environment(), 20s);
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->exit_code, 1);
    EXPECT_EQ(unreadable->stderr_text, "zelo-devstack: cannot offer the update: cannot read " +
                                           (folder.path() / "missing").string() +
                                           ": No such file or directory\n");
}

TEST_F(DevstackProgramTest, ACorruptStateFileIsSetAsideWithOneLineAndTheProgramStartsFresh) {
    const test::TempFolder folder;
    const std::filesystem::path file = folder.path() / "state.json";
    std::filesystem::path broken = file;
    broken += ".broken";
    // The JSON is cut off inside the accounts array.
    test::write_file_bytes(file, "{\"version\":1,\"accounts\":[");
    const std::optional<Origins> ready = start({"--state", file.string()}, environment());
    ASSERT_TRUE(ready) << m_output;
    sign_in_demo(*ready);
    stop();

    const std::string errors = m_program->stderr_text();
    // The set-aside file produces exactly one stderr line, with the program's name in front and
    // the reason starting "not JSON".
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_TRUE(
        errors.starts_with("zelo-devstack: the state file " + file.string() + " is of no use (not JSON"))
        << errors;
    EXPECT_TRUE(errors.ends_with("; moved it to " + broken.string() + " and started fresh\n")) << errors;
    EXPECT_EQ(test::file_bytes(broken), "{\"version\":1,\"accounts\":[");
    EXPECT_NE(test::file_bytes(file).find("demo@zelo.test"), std::string::npos);
}

TEST_F(DevstackProgramTest, ATakenPortEndsTheProgramWithAClearMessage) {
    // An in-process Devstack holds real ports, so each run of the program below can be pointed at
    // one that is taken.
    Devstack holder;
    struct Case {
        const char* service;
        std::string origin;  // of the holder's service whose port the program is told to take
        const char* option;
    };
    for (const Case& test_case : {Case{"functions", holder.functions_origin(), "--functions-port"},
                                  Case{"database", holder.database_origin(), "--database-port"},
                                  Case{"google", holder.google_origin(), "--google-port"}}) {
        SCOPED_TRACE(test_case.service);
        const std::string port = test_case.origin.substr(test_case.origin.rfind(':') + 1);
        std::vector<std::string> argv = program_on_free_ports();
        argv.insert(argv.end(), {test_case.option, port});
        const auto result = test::run_command(argv, environment(), 20s);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->exit_code, 1);
        // A program that cannot listen prints no ready lines at all and exits with status 1.
        EXPECT_EQ(result->stdout_text, "");
        EXPECT_NE(result->stderr_text.find("127.0.0.1:" + port + " for the " + test_case.service +
                                           " service: Address already in use"),
                  std::string::npos)
            << result->stderr_text;
    }
    // A program that could not start leaves the state alone.
    EXPECT_FALSE(std::filesystem::exists(m_home.home() / ".local"));
}

TEST_F(DevstackProgramTest, BadOptionsAreRefusedAndHelpIsShown) {
    // Help goes to stdout and exits 0, while bad options put the usage on stderr and exit 2.
    const auto help = test::run_command({ZELO_DEVSTACK_PROGRAM, "--help"}, environment(), 20s);
    ASSERT_TRUE(help);
    EXPECT_EQ(help->exit_code, 0);
    EXPECT_TRUE(help->stdout_text.starts_with("Usage: zelo-devstack")) << help->stdout_text;
    // The bad arguments are a missing value, a port of 65536 or -1, text or "12ab" as a port, an
    // unknown option, --state with no path even after --no-state, and a missing or empty update
    // version.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--dashboard-port"},
                                                      {"--identity-port", "65536"},
                                                      {"--functions-port", "-1"},
                                                      {"--database-port", "x"},
                                                      {"--google-port", "65536"},
                                                      {"--port", "1"},
                                                      {"--dashboard-port", "12ab"},
                                                      {"--state"},
                                                      {"--no-state", "--state"},
                                                      {"--update-port", "65536"},
                                                      {"--update-version"},
                                                      {"--update-version", ""}}) {
        // Each case is labelled by its last argument.
        SCOPED_TRACE(arguments.back());
        std::vector<std::string> argv{ZELO_DEVSTACK_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = test::run_command(argv, environment(), 20s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exit_code, 2);
        EXPECT_NE(result->stderr_text.find("Usage: zelo-devstack"), std::string::npos);
    }
}

}  // namespace
}  // namespace zelo::devstack
