// Account errors: identity-service codes and their messages, the error texts, the sign-in error event,
// and how real transport failures of the HTTP client read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "account/auth_error.hpp"
#include "support/fake_shell.hpp"
#include "support/test_server.hpp"

namespace zelo::account {
namespace {

using namespace std::chrono_literals;
using test::unused_port;

// Four codes share kMismatch and three share kSessionEnded, so each text is compared once per code
// below.
constexpr std::string_view kMismatch = "That email and password don't match.";
constexpr std::string_view kSessionEnded = "Your session ended. Sign in again.";
constexpr std::string_view kTooMany = "Too many tries. Wait a few minutes, then try again.";

// code is the raw string given to identity_error_message, and expected is the text the user sees.
struct MessageCase {
    const char* name;
    std::string code;
    std::string_view expected;
};

// Each code in the table must match exactly and maps to a fixed sentence. Codes outside the table
// come back as "Sign-in failed (CODE)." as the next test shows.
TEST(IdentityErrorMessage, EveryCodeOfTheTable) {
    const MessageCase cases[] = {
        {"invalid email", "INVALID_EMAIL", kMismatch},
        {"email not found", "EMAIL_NOT_FOUND", kMismatch},
        {"invalid password", "INVALID_PASSWORD", kMismatch},
        {"invalid login credentials", "INVALID_LOGIN_CREDENTIALS", kMismatch},
        {"user disabled", "USER_DISABLED", "This account has been disabled."},
        {"missing email", "MISSING_EMAIL", "Enter your email."},
        {"missing password", "MISSING_PASSWORD", "Enter your password."},
        {"token expired", "TOKEN_EXPIRED", kSessionEnded},
        {"user not found", "USER_NOT_FOUND", kSessionEnded},
        {"invalid refresh token", "INVALID_REFRESH_TOKEN", kSessionEnded},
        {"too many attempts", "TOO_MANY_ATTEMPTS_TRY_LATER", kTooMany},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(identity_error_message(c.code), c.expected);
    }
}

// identity_error_message cuts at the first ":", trims Unicode white space from both ends of what
// is left, then looks the result up. "TOO_MANY_ATTEMPTS_TRY_LATER : Access ..." becomes
// "TOO_MANY_ATTEMPTS_TRY_LATER " and then the table code. "A:B:C" becomes "A", which is unknown,
// so the result is "Sign-in failed (A).". ": INVALID_PASSWORD" leaves an empty code. Spaces inside
// the code and a zero-width space are kept, so those miss the table.
TEST(IdentityErrorMessage, CutsAtTheFirstColonAndTrimsUnicodeWhiteSpace) {
    const MessageCase cases[] = {
        {"explanation after space and colon",
         "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled.", kTooMany},
        {"explanation right after the code", "USER_DISABLED:The user account has been disabled.",
         "This account has been disabled."},
        {"unknown word with an explanation", "WEAK_PASSWORD : Password should be at least 6 characters",
         "Sign-in failed (WEAK_PASSWORD)."},
        {"only the first colon cuts", "A:B:C", "Sign-in failed (A)."},
        {"lower case is not in the table", "invalid_password", "Sign-in failed (invalid_password)."},
        {"empty", "", "Sign-in failed ()."},
        {"only a colon", ":", "Sign-in failed ()."},
        {"colon first", ": INVALID_PASSWORD", "Sign-in failed ()."},
        {"only white space", " \t\n", "Sign-in failed ()."},
        {"ascii white space around", "\t INVALID_EMAIL \r\n", kMismatch},
        {"no-break and ideographic spaces around", "\xC2\xA0INVALID_EMAIL\xE3\x80\x80", kMismatch},
        {"white space inside stays", "INVALID EMAIL", "Sign-in failed (INVALID EMAIL)."},
        {"zero-width space is not white space", "INVALID_EMAIL\xE2\x80\x8B",
         "Sign-in failed (INVALID_EMAIL\xE2\x80\x8B)."},
        {"status of a refusal without a code", "HTTP 401", "Sign-in failed (HTTP 401)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(identity_error_message(c.code), c.expected);
    }
}

// identity_error_code yields the string at error.message of a top-level object. It yields nothing
// when the body is not one complete JSON value, when error is not an object, or when message is
// not a string. White space around the whole body is accepted, but trailing text is not. The
// string comes back decoded, untrimmed and uncut, leaving both steps to identity_error_message,
// and an empty string still counts as a value.
TEST(IdentityErrorCode, ReadsOnlyAStringAtErrorMessage) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"service refusal",
         R"({"error":{"code":400,"message":"INVALID_PASSWORD","errors":[{"message":"INVALID_PASSWORD"}]}})",
         "INVALID_PASSWORD"},
        {"explanation kept for the message to cut",
         R"({"error":{"message":"TOO_MANY_ATTEMPTS_TRY_LATER : wait"}})",
         "TOO_MANY_ATTEMPTS_TRY_LATER : wait"},
        {"escapes decoded, nothing trimmed", R"( {"error":{"message":" A\u00e9\n"}} )", " A\xC3\xA9\n"},
        {"empty code", R"({"error":{"message":""}})", ""},
        {"number message", R"({"error":{"message":400}})", std::nullopt},
        {"null message", R"({"error":{"message":null}})", std::nullopt},
        {"no message member", R"({"error":"INVALID_PASSWORD"})", std::nullopt},
        {"error not an object", R"({"error":["message"]})", std::nullopt},
        {"no error member", R"({"message":"INVALID_PASSWORD"})", std::nullopt},
        {"top level an array", R"([{"error":{"message":"X"}}])", std::nullopt},
        {"not JSON", "<html>Bad Gateway</html>", std::nullopt},
        {"empty body", "", std::nullopt},
        {"trailing text", R"({"error":{"message":"INVALID_PASSWORD"}} x)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(identity_error_code(c.body), c.expected);
    }
}

// Rejected yields its own message, and its 400 does not appear. Unreadable yields a fixed
// sentence, and Failed yields its text unchanged, even when that text is empty.
TEST(FormatAuthError, TextOfEachCase) {
    EXPECT_EQ(format_auth_error(Rejected{"That email and password don't match.", 400}), kMismatch);
    EXPECT_EQ(format_auth_error(Unreadable{}), "Zelo got an answer it could not read. Try again.");
    EXPECT_EQ(format_auth_error(Failed{"Couldn't connect to server"}), "Couldn't connect to server");
    EXPECT_EQ(format_auth_error(Failed{""}), "");
}

// The event payload is a single JSON string, not an object. The fake shell both records the
// emission and delivers it to the listener, so both views are checked.
TEST(EmitSignInError, SendsTheTextAsOneJsonString) {
    test::FakeShell shell;
    std::vector<nlohmann::json> heard;
    (void)shell.listen("zelo://sign-in-error",
                       [&](const nlohmann::json& payload) { heard.push_back(payload); });

    // Mixes a quote, a backslash and a two-byte UTF-8 character, so any escaping along the way
    // must round-trip exactly.
    const std::string text = "Sign-in failed (\"X\\\xC3\xA9\").";
    ASSERT_TRUE(emit_sign_in_error(shell, text));
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].first, "zelo://sign-in-error");
    ASSERT_TRUE(shell.emitted[0].second.is_string());
    EXPECT_EQ(shell.emitted[0].second.get<std::string>(), text);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], nlohmann::json(text));
}

// How format_auth_error must read a transport failure: as the offline text, as the
// insecure-connection sentence, or as the HTTP client's own error text.
enum class Reads { Offline, Insecure, ClientText };

// Each case makes a real request through HttpClient, to a local server or an unreachable address.
// Each must fail at the transport level, so auth_error_from_network yields Failed every time.
TEST(AuthErrorFromNetwork, RealTransportFailures) {
    test::TestServer server;  // declared first so that it outlives the client's connections
    // Trusted by nothing on this machine, as an intercepting proxy's certificate would be.
    test::TestServer untrusted(test::self_signed_identity("127.0.0.1"));
    // The program's limits, but a server that goes silent is given up on after 1 s instead of 30 s.
    HttpClientOptions options{"ZeloWindows/0.3.0"};
    options.low_speed_seconds = 1;
    auto created = HttpClient::create(options);
    // create returns an expected value. On failure its message is printed before the test stops.
    ASSERT_TRUE(created) << created.error().message();
    const auto client = *created;

    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // scripts the server, returns the URL to ask
        long timeout_seconds;
        Reads reads;
    };
    const Case cases[] = {
        {"connection refused", [] { return "http://127.0.0.1:" + std::to_string(unused_port()) + "/"; }, 5,
         Reads::Offline},
        // The .invalid domain never resolves (RFC 6761 section 6.4) and fails at once without a network; the
        // time limit bounds a resolver that would wait, and a time-out reads as offline too.
        {"host name that does not resolve", [] { return std::string("http://zelo-test.invalid/"); }, 5,
         Reads::Offline},
        {"time-out",
         [&] {
             // The reply comes after 3 s while this case's limit is 1 s, so the time-out ends the
             // request first.
             server.on("POST", "/slow").reply_after(3s, 200, "{}");
             return server.url("/slow");
         },
         1, Reads::Offline},
        {"server silent with no time limit set",
         [&] {
             // With 0 as the time limit, only the 1 s low-speed cutoff from the options ends the
             // wait, long before the 20 s reply.
             server.on("POST", "/silent").reply_after(20s, 200, "{}");
             return server.url("/silent");
         },
         0, Reads::Offline},
        // The network works but the connection cannot be secured: saying "offline" would mislead.
        {"certificate the client does not trust", [&] { return untrusted.url("/"); }, 5, Reads::Insecure},
        {"plain HTTP on an https address",
         [&] { return "https://127.0.0.1:" + std::to_string(server.port()) + "/"; }, 5, Reads::Insecure},
        {"answer over the size limit",
         [&] {
             // Two MiB of body, which the case expects to exceed the client's size limit. The
             // failure then carries the client's own text.
             server.on("POST", "/huge")
                 .reply(200, std::string(2 * 1024 * 1024, 'x'), "application/octet-stream");
             return server.url("/huge");
         },
         5, Reads::ClientText},
        {"closed after the request was sent",
         [&] {
             server.on("POST", "/drop").close_without_reply();
             return server.url("/drop");
         },
         5, Reads::ClientText},
        {"body shorter than announced",
         [&] {
             // The body sent is shorter than the length the reply announces, so the read ends
             // early.
             server.on("POST", "/cut").reply_cut_short(200, R"({"idToken":)", 500);
             return server.url("/cut");
         },
         5, Reads::ClientText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response =
            client->post(c.prepare()).json_body({{"k", "v"}}).timeout_seconds(c.timeout_seconds).send();
        // On an unexpected success, the message shows the status that came back.
        ASSERT_FALSE(response) << "status " << response->status;
        // Copied before the next line moves the error itself into auth_error_from_network. The
        // ClientText cases compare against this copy.
        const std::string client_text = response.error().text;
        const AuthError error = auth_error_from_network(std::move(response.error()));
        ASSERT_TRUE(std::holds_alternative<Failed>(error));
        if (c.reads == Reads::Offline) {
            EXPECT_EQ(format_auth_error(error), kOfflineText);
        } else if (c.reads == Reads::Insecure) {
            EXPECT_EQ(format_auth_error(error), "Zelo can't reach the sign-in service securely.");
        } else {
            // Failures that are neither offline nor insecure pass the client's text through
            // unchanged. That text must not be empty and must not read as offline.
            EXPECT_FALSE(client_text.empty());
            EXPECT_EQ(format_auth_error(error), client_text);
            EXPECT_NE(format_auth_error(error), kOfflineText);
        }
    }
}

}  // namespace
}  // namespace zelo::account
