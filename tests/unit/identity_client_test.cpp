// The identity service client: the strict readers of its answers, the expiry arithmetic, the sign-in call and
// the token refresh over loopback HTTP with a pinned clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "account/identity_client.hpp"
#include "support/account_fixture.hpp"
#include "support/test_server.hpp"

namespace zelo::account {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::make_client;
using test::TestServer;
using test::unreachable_origin;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
const std::string kApiKey = "AIzaTestKey_0123456789abcdefghijklmnopq";
constexpr std::string_view kMismatch = "That email and password don't match.";
constexpr std::string_view kSessionEnded = "Your session ended. Sign in again.";

// One line per outcome, so that a table row states the whole expected value and a failure shows all of it.
std::string describe(const std::optional<SignInResponse>& r) {
    if (!r) {
        return "unreadable";
    }
    return r->local_id + "|" + r->email + "|" + r->id_token + "|" + r->refresh_token + "|" + r->expires_in;
}
std::string describe(const std::optional<RefreshResponse>& r) {
    if (!r) {
        return "unreadable";
    }
    return r->user_id + "|" + r->id_token + "|" + r->refresh_token + "|" + r->expires_in;
}
std::string describe(const Expected<SignInResponse, AuthError>& result) {
    return result ? describe(std::optional(*result)) : describe(result.error());
}
std::string describe(const Session& s) {
    return s.uid + "|" + s.email + "|" + s.id_token + "|" + s.refresh_token + "|" +
           std::to_string(s.expires_at);
}
std::string describe(const Expected<Session, AuthError>& result) {
    return result ? describe(*result) : describe(result.error());
}

// --- readers
// --------------------------------------------------------------------------------------------------

struct ReaderCase {
    const char* name;
    std::string body;
    std::string expected;
};

const std::string kSignInMembers = R"("localId":"u","email":"e","idToken":"i","refreshToken":"r")";

TEST(ReadSignInResponse, AcceptsOneObjectOrArrayAndNothingElse) {
    const ReaderCase cases[] = {
        {"all five members", "{" + kSignInMembers + R"(,"expiresIn":"3600"})", "u|e|i|r|3600"},
        {"the service's own shape, extra members skipped",
         R"({"kind":"identitytoolkit#VerifyPasswordResponse","localId":"u","email":"e","displayName":"",)"
         R"("idToken":"i","registered":true,"refreshToken":"r","expiresIn":"3600"})",
         "u|e|i|r|3600"},
        {"members in another order", R"({"expiresIn":"5","refreshToken":"r","idToken":"i","localId":"u"})",
         "u||i|r|5"},
        {"optional members absent", R"({"localId":"u","idToken":"i","refreshToken":"r"})", "u||i|r|"},
        {"extra members of any kind, repeated too",
         "{\"x\":null,\"x\":[1,{}],\"n\":-1.5e9," + kSignInMembers + ",\"localIdx\":1}", "u|e|i|r|"},
        {"white space around", " \t\r\n{" + kSignInMembers + "}\n\r\t ", "u|e|i|r|"},
        {"escapes decoded",
         R"({"localId":"a\"b\\c\/d","email":"\u00e9@x","idToken":"\ud83d\ude00","refreshToken":"\n"})",
         "a\"b\\c/d|\xC3\xA9@x|\xF0\x9F\x98\x80|\n|"},
        {"escaped key name", R"({"\u006cocalId":"u","idToken":"i","refreshToken":"r"})", "u||i|r|"},
        {"array of five", R"(["u","e","i","r","60"])", "u|e|i|r|60"},
        {"array without the trailing optional value", R"(["u","e","i","r"])", "u|e|i|r|"},

        {"array of three", R"(["u","e","i"])", "unreadable"},
        {"array of six", R"(["u","e","i","r","60","x"])", "unreadable"},
        {"array with a null email", R"(["u",null,"i","r"])", "unreadable"},
        {"array with a number", R"(["u","e","i","r",60])", "unreadable"},
        {"missing localId", R"({"email":"e","idToken":"i","refreshToken":"r"})", "unreadable"},
        {"missing idToken", R"({"localId":"u","email":"e","refreshToken":"r"})", "unreadable"},
        {"missing refreshToken", R"({"localId":"u","email":"e","idToken":"i"})", "unreadable"},
        {"idToken given twice", "{" + kSignInMembers + R"(,"idToken":"i"})", "unreadable"},
        {"optional email given twice", "{" + kSignInMembers + R"(,"email":"e"})", "unreadable"},
        {"localId given twice, once escaped", "{" + kSignInMembers + R"(,"\u006cocalId":"u"})", "unreadable"},
        {"email null", R"({"localId":"u","email":null,"idToken":"i","refreshToken":"r"})", "unreadable"},
        {"expiresIn a number", "{" + kSignInMembers + R"(,"expiresIn":3600})", "unreadable"},
        {"localId null", R"({"localId":null,"idToken":"i","refreshToken":"r"})", "unreadable"},
        {"idToken an object", R"({"localId":"u","idToken":{},"refreshToken":"r"})", "unreadable"},
        {"trailing text", "{" + kSignInMembers + "} x", "unreadable"},
        {"a second value", "{" + kSignInMembers + "}{}", "unreadable"},
        {"form feed is not white space here", "\f{" + kSignInMembers + "}", "unreadable"},
        {"a plain string", R"("u")", "unreadable"},
        {"not JSON", "<html>OK</html>", "unreadable"},
        {"empty body", "", "unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(read_sign_in_response(c.body)), c.expected) << c.body;
    }
}

TEST(ReadRefreshResponse, ReadsTheTokenServiceKeysOnly) {
    const ReaderCase cases[] = {
        {"the service's own shape",
         R"({"access_token":"a","expires_in":"3600","token_type":"Bearer","refresh_token":"r2",)"
         R"("id_token":"i2","user_id":"u","project_id":"p"})",
         "u|i2|r2|3600"},
        {"an email member is skipped, even null",
         R"({"email":null,"user_id":"u","id_token":"i","refresh_token":"r"})", "u|i|r|"},
        {"array of four", R"(["u","i","r","60"])", "u|i|r|60"},
        {"array of three", R"(["u","i","r"])", "u|i|r|"},

        {"array of two", R"(["u","i"])", "unreadable"},
        {"array of five", R"(["u","i","r","60","x"])", "unreadable"},
        {"the sign-in keys instead", R"({"localId":"u","idToken":"i","refreshToken":"r"})", "unreadable"},
        {"missing user_id", R"({"id_token":"i","refresh_token":"r"})", "unreadable"},
        {"refresh_token given twice",
         R"({"user_id":"u","id_token":"i","refresh_token":"r","refresh_token":"r"})", "unreadable"},
        {"expires_in given twice",
         R"({"user_id":"u","id_token":"i","refresh_token":"r","expires_in":"1","expires_in":"1"})",
         "unreadable"},
        {"expires_in null", R"({"user_id":"u","id_token":"i","refresh_token":"r","expires_in":null})",
         "unreadable"},
        {"not JSON", "grant_type=refresh_token", "unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(read_refresh_response(c.body)), c.expected) << c.body;
    }
}

// --- time
// -----------------------------------------------------------------------------------------------------

TEST(ExpiryFromExpiresIn, ReadsAnUnsignedDecimalElseAnHour) {
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t now;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"an hour", "3600", kNow, kNow + 3600},
        {"one leading plus", "+3600", kNow, kNow + 3600},
        {"two minutes", "120", kNow, kNow + 120},
        {"zero", "0", kNow, kNow},
        {"leading zeros", "000120", kNow, kNow + 120},
        {"empty", "", kNow, kNow + 3600},
        {"only a plus", "+", kNow, kNow + 3600},
        {"only a minus", "-", kNow, kNow + 3600},
        {"negative", "-5", kNow, kNow + 3600},
        {"minus zero", "-0", kNow, kNow + 3600},
        {"two plus signs", "++5", kNow, kNow + 3600},
        {"plus then minus", "+-5", kNow, kNow + 3600},
        {"exponent", "1e3", kNow, kNow + 3600},
        {"fraction", "12.5", kNow, kNow + 3600},
        {"hexadecimal", "0x10", kNow, kNow + 3600},
        {"space before", " 60", kNow, kNow + 3600},
        {"space after", "60 ", kNow, kNow + 3600},
        {"non-ASCII digit", "6\xD9\xA3", kNow, kNow + 3600},
        {"twenty digits above the range", "99999999999999999999", kNow, kNow + 3600},
        {"one above the range", "18446744073709551616", kNow, kNow + 3600},
        {"one above the range with many leading zeros", "000018446744073709551616", kNow, kNow + 3600},
        // The sum is the plain unsigned one and wraps: an absurd lifetime lands in the past, so the session
        // is refreshed at its next use rather than trusted for ever.
        {"largest value wraps the sum", "18446744073709551615", kNow, kNow - 1},
        {"a late clock wraps the sum", "20", kMaxU64 - 10, 9},
        {"a late clock with the default wraps too", "", kMaxU64, 3599},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expiry_from_expires_in(c.text, c.now), c.expected) << c.text;
    }
}

TEST(NowUnixSecs, FollowsTheSystemClock) {
    // Read the same clock on both sides: std::time() reads a coarse copy that can trail it by a tick, which
    // made this fail now and then at a second's boundary.
    const auto system_secs = [] {
        return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    const std::uint64_t before = system_secs();
    const std::uint64_t now = now_unix_secs();
    const std::uint64_t after = system_secs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(SessionFromSignIn, TakesTheAnswerAndFallsBackToTheTypedEmail) {
    struct Case {
        const char* name;
        SignInResponse response;
        std::string typed_email;
        std::string expected;
    };
    const Case cases[] = {
        {"the answer's email wins",
         {"u", "Ann@Example.com", "i", "r", "120"},
         "ann@example.com",
         "u|Ann@Example.com|i|r|" + std::to_string(kNow + 120)},
        {"no email in the answer",
         {"u", "", "i", "r", "120"},
         "ann@example.com",
         "u|ann@example.com|i|r|" + std::to_string(kNow + 120)},
        {"no lifetime in the answer",
         {"u", "e", "i", "r", ""},
         "t",
         "u|e|i|r|" + std::to_string(kNow + 3600)},
        {"nothing typed and nothing answered",
         {"u", "", "i", "r", "1"},
         "",
         "u||i|r|" + std::to_string(kNow + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(session_from_sign_in(c.response, c.typed_email, kNow)), c.expected);
    }
}

// --- the sign-in call
// -----------------------------------------------------------------------------------------

// One of the two services on a loopback test server; nothing listens at the other one's origin, so that a
// call that went to the wrong service fails.
class ServiceCallTest : public ::testing::Test {
  protected:
    enum class Service { IdentityToolkit, SecureToken };

    void SetUp() override { ASSERT_NE(m_client, nullptr); }

    ApiClient api_on_server(Service served) const {
        ServiceEndpoints endpoints;
        endpoints.identity_toolkit_origin =
            served == Service::IdentityToolkit ? m_server.url("") : unreachable_origin();
        endpoints.secure_token_origin =
            served == Service::SecureToken ? m_server.url("") : unreachable_origin();
        endpoints.web_api_key = kApiKey;
        return new_api_client(m_client, endpoints);
    }

    TestServer m_server;  // declared first so that it outlives the client's open connections
    std::shared_ptr<HttpClient> m_client = make_client();
};

class IdentityCallTest : public ServiceCallTest {
  protected:
    ApiClient api() const { return api_on_server(Service::IdentityToolkit); }
};

const std::string kPasswordRoute = "/v1/accounts:signInWithPassword";
const std::string kGoodSignIn =
    R"({"localId":"uid-1","email":"ann@example.com","idToken":"id-1","refreshToken":"rt-1","expiresIn":"3600"})";

TEST_F(IdentityCallTest, PostsTheCanonicalBodyToTheMethodWithTheKey) {
    m_server.on("POST", kPasswordRoute).reply(200, kGoodSignIn);
    // Members given out of order and with a non-ASCII password: the body is written canonically.
    const nlohmann::json body = {
        {"returnSecureToken", true}, {"password", " p\xC3\xA4ss \"w\" "}, {"email", "a@b"}};

    const auto result = call_identity_api(api(), "accounts:signInWithPassword", body);
    EXPECT_EQ(describe(result), "uid-1|ann@example.com|id-1|rt-1|3600");

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kPasswordRoute);
    EXPECT_EQ(requests[0].query, "key=" + kApiKey);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
    EXPECT_EQ(requests[0].body,
              "{\"email\":\"a@b\",\"password\":\" p\xC3\xA4ss \\\"w\\\" \",\"returnSecureToken\":true}");
}

TEST_F(IdentityCallTest, StatusDecidesBetweenAnswerAndRefusal) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"answer", 200, kGoodSignIn, "uid-1|ann@example.com|id-1|rt-1|3600"},
        {"an extra member is read normally", 200, R"({"registered":true,)" + kGoodSignIn.substr(1),
         "uid-1|ann@example.com|id-1|rt-1|3600"},
        {"399 is still an answer", 399, kGoodSignIn, "uid-1|ann@example.com|id-1|rt-1|3600"},
        {"200 not JSON", 200, "<html>OK</html>", "unreadable"},
        {"200 without idToken", 200, R"({"localId":"u","refreshToken":"r"})", "unreadable"},
        {"200 with email null", 200, R"({"localId":"u","email":null,"idToken":"i","refreshToken":"r"})",
         "unreadable"},
        {"200 empty", 200, "", "unreadable"},
        {"400 with a code", 400, R"({"error":{"code":400,"message":"INVALID_PASSWORD"}})",
         "rejected 400: " + std::string(kMismatch)},
        {"400 in the service's full shape", 400,
         R"({"error":{"code":400,"message":"INVALID_LOGIN_CREDENTIALS","errors":[{"message":)"
         R"("INVALID_LOGIN_CREDENTIALS","domain":"global","reason":"invalid"}]}})",
         "rejected 400: " + std::string(kMismatch)},
        {"code with an explanation", 400,
         R"({"error":{"message":"TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been disabled."}})",
         "rejected 400: Too many tries. Wait a few minutes, then try again."},
        {"unknown code", 400,
         R"({"error":{"message":"WEAK_PASSWORD : Password should be at least 6 characters"}})",
         "rejected 400: Sign-in failed (WEAK_PASSWORD)."},
        {"502 with an empty body", 502, "", "rejected 502: Sign-in failed (HTTP 502)."},
        {"401 with a page", 401, "<html>Unauthorized</html>", "rejected 401: Sign-in failed (HTTP 401)."},
        {"400 carrying a good answer is still a refusal", 400, kGoodSignIn,
         "rejected 400: Sign-in failed (HTTP 400)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.on("POST", kPasswordRoute).reply(c.status, c.body);
        EXPECT_EQ(describe(call_identity_api(api(), "accounts:signInWithPassword", {{"email", "x"}})),
                  c.expected);
    }
}

TEST_F(IdentityCallTest, TransportFailuresReadAsOfflineOrTheClientsText) {
    ApiClient refused = api();
    refused.identity_toolkit_origin = unreachable_origin();
    const auto offline = call_identity_api(refused, "accounts:signInWithPassword", {{"email", "x"}});
    EXPECT_EQ(describe(offline), "failed: " + std::string(kOfflineText));

    m_server.on("POST", kPasswordRoute).close_without_reply();
    const auto dropped = call_identity_api(api(), "accounts:signInWithPassword", {{"email", "x"}});
    ASSERT_FALSE(dropped);
    ASSERT_TRUE(std::holds_alternative<Failed>(dropped.error()));
    EXPECT_NE(format_auth_error(dropped.error()), kOfflineText);
    EXPECT_FALSE(format_auth_error(dropped.error()).empty());
}

// Both calls carry a secret (the password, the refresh token): a redirect is a failure of its own, and the
// place it points at hears nothing.
TEST_F(ServiceCallTest, RedirectsAreFailuresAndTheirTargetHearsNothing) {
    TestServer elsewhere;
    struct Case {
        const char* name;
        Service service;
        const char* route;
        int status;
    };
    const Case cases[] = {
        {"sign-in, 307", Service::IdentityToolkit, "/v1/accounts:signInWithPassword", 307},
        {"sign-in, 308", Service::IdentityToolkit, "/v1/accounts:signInWithPassword", 308},
        {"refresh, 307", Service::SecureToken, "/v1/token", 307},
        {"refresh, 308", Service::SecureToken, "/v1/token", 308},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.on("POST", c.route).reply(c.status).with_header("Location", elsewhere.url(c.route));
        const ApiClient api = api_on_server(c.service);
        const std::string outcome =
            c.service == Service::IdentityToolkit
                ? describe(call_identity_api(api, "accounts:signInWithPassword",
                                             {{"email", "ann@example.com"}, {"password", "pw-secret"}}))
                : describe(
                      refresh_session(api, Session{"u", "e", "old-id", "rt-secret", 0}, [] { return kNow; }));
        EXPECT_EQ(outcome, "failed: " + std::string(kRedirectedText));
    }
    EXPECT_EQ(m_server.requests().size(), std::size(cases));
    EXPECT_TRUE(elsewhere.requests().empty());
}

// --- the token refresh
// ----------------------------------------------------------------------------------------

class RefreshTest : public ServiceCallTest {
  protected:
    ApiClient api() const { return api_on_server(Service::SecureToken); }
    static Session session_expiring_at(std::uint64_t expires_at) {
        return Session{"uid-1", "ann@example.com", "old-id", "old+refresh/token x", expires_at};
    }
    size_t refresh_requests() const { return m_server.requests("POST", "/v1/token").size(); }

    const UnixClock m_clock = [] { return kNow; };
};

const std::string kGoodRefresh =
    R"({"access_token":"new-id","expires_in":"1800","token_type":"Bearer","refresh_token":"new-rt",)"
    R"("id_token":"new-id","user_id":"uid-1","email":"someone-else@example.com","project_id":"p"})";

TEST_F(RefreshTest, AFreshSessionIsReturnedWithoutARequest) {
    m_server.on("POST", "/v1/token").reply(200, kGoodRefresh);
    struct Case {
        const char* name;
        std::uint64_t expires_at;
        bool refreshed;
    };
    const Case cases[] = {
        {"an hour ahead", kNow + 3600, false},  {"61 seconds ahead", kNow + 61, false},
        {"the largest expiry", kMaxU64, false}, {"60 seconds ahead", kNow + 60, true},
        {"59 seconds ahead", kNow + 59, true},  {"expiring now", kNow, true},
        {"expired long ago", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = refresh_requests();
        const Session old = session_expiring_at(c.expires_at);
        const auto result = refresh_session(api(), old, m_clock);
        ASSERT_TRUE(result) << describe(result);
        EXPECT_EQ(refresh_requests() - before, c.refreshed ? 1u : 0u);
        if (c.refreshed) {
            EXPECT_EQ(describe(*result),
                      "uid-1|ann@example.com|new-id|new-rt|" + std::to_string(kNow + 1800));
        } else {
            EXPECT_EQ(*result, old);
        }
    }
}

TEST_F(RefreshTest, PostsTheRefreshTokenAsAFormAndKeepsTheEmail) {
    m_server.on("POST", "/v1/token").reply(200, kGoodRefresh);
    const Session old = session_expiring_at(kNow - 1);
    const auto result = refresh_session(api(), old, m_clock);

    // The answer's own "email" is skipped like any other key: the session keeps the one it had.
    EXPECT_EQ(describe(result), "uid-1|ann@example.com|new-id|new-rt|" + std::to_string(kNow + 1800));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/token");
    EXPECT_EQ(requests[0].query, "key=" + kApiKey);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=old%2Brefresh%2Ftoken+x");
}

TEST_F(RefreshTest, FailuresFollowTheSameRulesAsTheSignInCall) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"refused refresh token", 400,
         R"({"error":{"code":400,"message":"INVALID_REFRESH_TOKEN","status":"INVALID_ARGUMENT"}})",
         "rejected 400: " + std::string(kSessionEnded)},
        {"refusal without a code", 503, "", "rejected 503: Sign-in failed (HTTP 503)."},
        {"answer in the sign-in shape", 200, kGoodSignIn, "unreadable"},
        {"answer with a number lifetime", 200,
         R"({"user_id":"u","id_token":"i","refresh_token":"r","expires_in":60})", "unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.on("POST", "/v1/token").reply(c.status, c.body);
        EXPECT_EQ(describe(refresh_session(api(), session_expiring_at(0), m_clock)), c.expected);
    }

    ApiClient refused = api();
    refused.secure_token_origin = unreachable_origin();
    EXPECT_EQ(describe(refresh_session(refused, session_expiring_at(0), m_clock)),
              "failed: " + std::string(kOfflineText));
}

}  // namespace
}  // namespace zelo::account
