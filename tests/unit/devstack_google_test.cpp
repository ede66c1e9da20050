// Tests of Google's stand-in and of the identity toolkit's sign-in with its ID tokens, over real HTTP on
// loopback: the authorization endpoint and its account chooser (redirects seen, not followed), the redirect
// URIs each client may use, the token endpoint's refusals and single-use codes, and a whole sign-in that ends
// in an answer the program's own reader accepts.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/identity_client.hpp"
#include "base/crypto.hpp"
#include "base/form_urlencoded.hpp"
#include "devstack/devstack.hpp"
#include "net/http_client.hpp"
#include "support/json_post.hpp"
#include "support/raw_http.hpp"
#include "support/temp_folder.hpp"

namespace zelo::devstack {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::raw_body;
using test::raw_header;
using test::raw_http;

// RFC 7636 Appendix B: a verifier and its S256 challenge, worked out by someone else.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The PKCE challenge used by default; a test that wants "plain" passes the verifier as the
// challenge instead.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// What the chooser's redirect says was granted for "openid email profile".
constexpr const char* kGrantedScope =
    "email%20profile%20openid%20https://www.googleapis.com/auth/userinfo.email%20https://www.googleapis.com/"
    "auth/userinfo.profile";
// Stored in lower case. The test that uses it types the same address in mixed case to show the
// chooser lower-cases it.
constexpr const char* kNewEmail = "new.person@example.com";

const GoogleClients kClients;

std::string installed_redirect_uri() {
    // The reverse of the installed client's id, written out so that a wrong reversal shows.
    return "com.googleusercontent.apps.100000000002-localdevstackinstalledclient0000:/oauth2redirect";
}

// One client as the program uses it: its id, a redirect URI it may use, its secret and a state, if any.
struct Flow {
    // Shown through SCOPED_TRACE when a test loops over flows.
    const char* name;
    std::string client_id;
    std::string redirect_uri;
    // Present only for the desktop client; exchange_fields adds it to the token form only when
    // set.
    std::optional<std::string> client_secret;
    // When empty, the authorization query has no state and the redirects carry none back.
    std::optional<std::string> state;
};

// Loopback redirect on a fixed port, with a secret and a state, for the desktop client.
Flow desktop_flow() {
    // A state of the program's alphabet, "~" included.
    return {"desktop", kClients.desktop_client_id, "http://127.0.0.1:49152", kClients.desktop_client_secret,
            "k3J~9x.Zq_-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01"};
}

// Custom-scheme redirect with no secret and no state, which exercises the paths where those fields
// are absent.
Flow installed_flow() {
    return {"installed", kClients.installed_client_id, installed_redirect_uri(), std::nullopt, std::nullopt};
}

// The query of the authorization URL, in the program's order and encoding.
std::string authorization_query(const Flow& flow, const std::string& challenge = kChallenge,
                                const std::string& method = "S256") {
    // The program's parameter order; the redirect tests compare whole locations, and the refusal
    // tests parse this list back and edit it.
    std::vector<FormPair> pairs = {{"client_id", flow.client_id}, {"redirect_uri", flow.redirect_uri},
                                   {"response_type", "code"},     {"scope", "openid email profile"},
                                   {"code_challenge", challenge}, {"code_challenge_method", method},
                                   {"prompt", "select_account"}};
    // Appended last, so a query without a state ends at prompt.
    if (flow.state)
        pairs.emplace_back("state", *flow.state);
    return serialize_form_urlencoded(pairs);
}

// The token request's form, in the program's order.
FormFields exchange_fields(const Flow& flow, const std::string& code,
                           const std::string& verifier = kVerifier) {
    // A wrong verifier or a dropped field is made by editing this list after it is built.
    FormFields fields = {{"code", code},
                         {"client_id", flow.client_id},
                         {"code_verifier", verifier},
                         {"redirect_uri", flow.redirect_uri},
                         {"grant_type", "authorization_code"}};
    if (flow.client_secret)
        fields.emplace_back("client_secret", *flow.client_secret);
    return fields;
}

// The value of the chooser page's hidden request field; empty when there is none.
std::string request_id_of(const std::string& page) {
    // Finds the hidden input by its exact attribute text and returns what lies between its value
    // quotes.
    const std::string marker = "name=\"request\" value=\"";
    const size_t start = page.find(marker);
    return start == std::string::npos
               ? std::string()
               : page.substr(start + marker.size(),
                             page.find('"', start + marker.size()) - start - marker.size());
}

// The value of `name` in a redirect's query.
std::string query_value_of(const std::string& location, const std::string& name) {
    // When the location has no '?', find gives npos, which plus one wraps to zero, so the whole
    // string is parsed as a query. A missing name gives an empty string.
    for (const FormPair& pair : parse_form_urlencoded(location.substr(location.find('?') + 1))) {
        if (pair.first == name)
            return pair.second;
    }
    return {};
}

// Returns the decoded JSON of the index-th dot-separated part of a token: 0 for the header, 1 for
// the claims. A part that is not base64url gives null; text that is not JSON gives a discarded
// value. Either compares unequal to the expected objects.
json decoded_part(const std::string& jwt, int index) {
    // Each turn moves start past the next dot; the last part runs to the end because npos minus
    // start is clamped by substr.
    size_t start = 0;
    for (int i = 0; i < index; ++i)
        start = jwt.find('.', start) + 1;
    const std::optional<std::string> text = base64url_decode(jwt.substr(start, jwt.find('.', start) - start));
    return text ? json::parse(*text, nullptr, false) : json();
}

// The token endpoint's error body, with two fields only; tests compare whole bodies against it.
json oauth_error(const std::string& error, const std::string& description) {
    return {{"error", error}, {"error_description", description}};
}

// The identity service's refusal shape: the code appears both as the top message and in the single
// entry of errors.
json identity_refusal(const std::string& code) {
    return {{"error",
             {{"code", 400},
              {"message", code},
              {"errors", json::array({{{"message", code}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
}

// What the chooser's post was answered with.
struct ChooserAnswer {
    // Zero when the answer does not begin with an HTTP/1.1 status line.
    int status = 0;
    std::string location;  // exactly as sent; empty when there is none
    std::string cache_control;
    // Everything after the first blank line of the raw answer.
    std::string body;
};

// Each test gets a fresh Devstack and one HTTP client, made as members and replaced only where a
// test needs a stack with options.
class GoogleStandInTest : public ::testing::Test {
  protected:
    // HttpClient::create can fail, and every helper dereferences the client.
    void SetUp() override { ASSERT_NE(client, nullptr); }

    // GET of the authorization endpoint, as the browser sends it.
    httplib::Result authorize(const std::string& query) {
        return browser().Get("/o/oauth2/v2/auth?" + query);
    }
    // The chooser's request id for a good authorization request; a refusal fails the test.
    std::string start(const Flow& flow, const std::string& challenge = kChallenge,
                      const std::string& method = "S256") {
        // The page is checked with EXPECT, not ASSERT, because a helper that returns a value
        // cannot stop the test; an empty id then makes the later steps fail.
        const httplib::Result page = authorize(authorization_query(flow, challenge, method));
        EXPECT_TRUE(page && page->status == 200) << (page ? page->body : "no answer");
        return page ? request_id_of(page->body) : std::string();
    }
    // The chooser's form post, from its own page unless `headers` (lines without CRLF) say otherwise. Sent
    // raw, so that the redirect is seen as sent.
    ChooserAnswer choose(const std::string& form,
                         std::optional<std::vector<std::string>> headers = std::nullopt) {
        const std::vector<std::string> lines =
            headers.value_or(std::vector{"Origin: " + stack->google_origin()});
        std::string request = "POST /o/oauth2/v2/auth/choose HTTP/1.1\r\n";
        // A Host line is added unless the caller gave one, so a test can send a different host
        // name.
        if (std::none_of(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("Host:"); }))
            request += "Host: " + stack->google_origin().substr(7) + "\r\n";
        for (const std::string& line : lines)
            request += line + "\r\n";
        // Connection: close lets raw_http read the answer until the server closes the socket.
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
        const std::string response = raw_http(stack->google_origin(), request);
        ChooserAnswer answer;
        if (response.starts_with("HTTP/1.1 "))
            answer.status = std::stoi(response.substr(9, 3));
        answer.location = raw_header(response, "Location");
        answer.cache_control = raw_header(response, "Cache-Control");
        answer.body = response.substr(std::min(response.size(), response.find("\r\n\r\n") + 4));
        return answer;
    }
    // The redirect after choosing `email`; anything but a 302 fails the test.
    std::string choose_account(const std::string& request_id, const std::string& email) {
        // Posts the request id and an address from the chooser's own origin.
        const ChooserAnswer answer =
            choose(serialize_form_urlencoded({{"request", request_id}, {"email", email}}));
        EXPECT_EQ(answer.status, 302) << answer.body;
        return answer.location;
    }
    // A fresh code for `email` through the chooser.
    std::string code_for(const Flow& flow, const std::string& email = demo_account().email,
                         const std::string& challenge = kChallenge, const std::string& method = "S256") {
        // Runs the authorization page, then the chooser, and takes the code out of the redirect;
        // the code has not been exchanged yet.
        return query_value_of(choose_account(start(flow, challenge, method), email), "code");
    }

    HttpResponse exchange(const FormFields& fields) {
        // The token endpoint is posted to with the program's own HttpClient, so the form encoding
        // under test is the program's.
        auto response =
            client->post(stack->google_origin() + "/token").form_body(fields).timeout_seconds(20).send();
        if (!response) {
            // A transport failure records a failure and returns an empty response, whose status
            // matches no expected value.
            ADD_FAILURE() << response.error().message();
            return {};
        }
        return *response;
    }
    // The Google ID token for a whole chooser run and exchange.
    std::string google_id_token(const Flow& flow, const std::string& email = demo_account().email) {
        // A fresh code for every call, so tests that need several tokens never reuse a code.
        const HttpResponse answer = exchange(exchange_fields(flow, code_for(flow, email)));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json::parse(answer.body, nullptr, false).value("id_token", "");
    }

    // The program's signInWithIdp body.
    static json idp_body(const std::string& post_body) {
        // Both returnIdpCredential and returnSecureToken are set, as the program sends them; the
        // signed-in answer is checked for the fields they ask for.
        return {{"postBody", post_body},
                {"requestUri", "http://localhost"},
                {"returnIdpCredential", true},
                {"returnSecureToken", true}};
    }
    HttpResponse sign_in_with_idp(const json& body, const std::string& key) {
        return test::post_json(*client, stack->identity_origin() + "/v1/accounts:signInWithIdp?key=" + key,
                               body);
    }
    // Packs the token and provider into postBody form text, as the program does, and uses the
    // stack's own API key.
    HttpResponse sign_in_with_google(const std::string& id_token) {
        return sign_in_with_idp(idp_body("id_token=" + id_token + "&providerId=google.com"),
                                stack->web_api_key());
    }

    httplib::Client browser() const {
        httplib::Client browser(stack->google_origin());
        // Twenty seconds, the same limit the token exchange uses.
        browser.set_read_timeout(20);
        // The query is sent as written, as a browser sends the address it is given.
        browser.set_url_encode(false);
        return browser;
    }

    // Declared before client, so the stack is constructed first; a test may replace it with one
    // built from options.
    std::unique_ptr<Devstack> stack = std::make_unique<Devstack>();
    std::shared_ptr<HttpClient> client = [] {
        // Null on failure, which SetUp turns into a test failure.
        auto made = HttpClient::create({"ZeloTest/1.0"});
        return made ? *made : nullptr;
    }();
};

TEST_F(GoogleStandInTest, AWholeSignInEndsInAnAnswerTheProgramReads) {
    // The same sign-in runs for both clients, so every route below is hit twice.
    for (const Flow& flow : {desktop_flow(), installed_flow()}) {
        SCOPED_TRACE(flow.name);
        const httplib::Result page = authorize(authorization_query(flow));
        ASSERT_TRUE(page);
        ASSERT_EQ(page->status, 200) << page->body;
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
        // The chooser page must name the program and the demo account and offer a way to cancel.
        for (const char* text : {"Choose an account", "to continue to Zelo", "demo@zelo.test", "Cancel"})
            EXPECT_NE(page->body.find(text), std::string::npos) << text;
        // Only the request id travels through the page.
        for (const std::string& kept :
             {std::string(kChallenge), flow.state.value_or(kChallenge), kClients.desktop_client_secret})
            EXPECT_EQ(page->body.find(kept), std::string::npos) << kept;

        const std::string location = choose_account(request_id_of(page->body), "demo@zelo.test");
        const std::string code = query_value_of(location, "code");
        // Codes start "4/0A" and are 74 characters long, matching the form the program receives
        // from Google.
        ASSERT_TRUE(code.starts_with("4/0A")) << location;
        EXPECT_EQ(code.size(), 74u);
        // The state goes before the code, and the installed flow's location has no state part.
        const std::string state_part = flow.state ? "state=" + *flow.state + "&" : "";
        EXPECT_EQ(location, flow.redirect_uri + "?" + state_part + "code=" + code +
                                "&scope=" + kGrantedScope + "&authuser=0&prompt=consent");

        const HttpResponse token = exchange(exchange_fields(flow, code));
        ASSERT_EQ(token.status, 200) << token.body;
        EXPECT_EQ(token.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(token.header("Cache-Control"), "no-store");
        json answer = json::parse(token.body);
        const std::string id_token = answer.value("id_token", "");
        EXPECT_TRUE(answer.value("access_token", "").starts_with("ya29.")) << token.body;
        // The two tokens vary between runs, so they are checked on their own and removed before
        // the rest is compared whole.
        answer.erase("access_token");
        answer.erase("id_token");
        EXPECT_EQ(answer, json({{"expires_in", 3599},
                                {"scope",
                                 "https://www.googleapis.com/auth/userinfo.email "
                                 "https://www.googleapis.com/auth/userinfo.profile openid"},
                                {"token_type", "Bearer"}}));
        // Header of the Google ID token: RS256 under the devstack's own key id.
        EXPECT_EQ(decoded_part(id_token, 0), json({{"alg", "RS256"}, {"kid", "devstack"}, {"typ", "JWT"}}));
        json claims = decoded_part(id_token, 1);
        const std::string subject = claims.value("sub", "");
        // The subject is 21 decimal digits; sub, iat and exp are removed after their checks
        // because they vary between runs.
        EXPECT_EQ(subject.size(), 21u);
        EXPECT_TRUE(std::all_of(subject.begin(), subject.end(), [](char c) { return c >= '0' && c <= '9'; }));
        EXPECT_EQ(claims.value("exp", 0) - claims.value("iat", 0), 3600);
        claims.erase("sub");
        claims.erase("iat");
        claims.erase("exp");
        EXPECT_EQ(claims, json({{"iss", "https://accounts.google.com"},
                                {"azp", flow.client_id},
                                {"aud", flow.client_id},
                                {"email", "demo@zelo.test"},
                                {"email_verified", true}}));

        const HttpResponse signed_in = sign_in_with_google(id_token);
        ASSERT_EQ(signed_in.status, 200) << signed_in.body;
        // The program's reader must accept this answer, which is the point of the test.
        const std::optional<account::SignInResponse> read = account::read_sign_in_response(signed_in.body);
        ASSERT_TRUE(read) << signed_in.body;
        EXPECT_EQ(read->local_id, demo_account().uid);
        EXPECT_EQ(read->email, "demo@zelo.test");
        // The identity service gives expires_in as a string.
        EXPECT_EQ(read->expires_in, "3600");
        json identity = json::parse(signed_in.body);
        EXPECT_EQ(identity.value("kind", ""), "identitytoolkit#VerifyAssertionResponse");
        EXPECT_EQ(identity.value("federatedId", ""), "https://accounts.google.com/" + subject);
        EXPECT_EQ(identity.value("providerId", ""), "google.com");
        EXPECT_EQ(identity.value("emailVerified", false), true);
        EXPECT_EQ(identity.value("oauthIdToken", ""), id_token);
        // The demo account already exists, so the answer has no isNewUser field.
        EXPECT_FALSE(identity.contains("isNewUser"));

        // The session is as good as a password sign-in's: it mints a dashboard token and refreshes.
        EXPECT_EQ(test::post_json(*client, stack->functions_origin() + "/mintWebSSOToken",
                                  {{"data", json::object()}}, read->id_token)
                      .status,
                  200);
        // The refresh goes through the identity service's token route, with the API key as a query
        // parameter.
        const auto refreshed =
            client->post(stack->identity_origin() + "/v1/token?key=" + stack->web_api_key())
                .form_body({{"grant_type", "refresh_token"}, {"refresh_token", read->refresh_token}})
                .send();
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(refreshed->status, 200);
    }
    // Two requests per route: one per flow.
    for (const char* route : {kAuthorize, kChooseAccount, kGoogleToken, kSignInWithIdp})
        EXPECT_EQ(stack->requests(route).size(), 2u) << route;
    EXPECT_EQ(stack->requests(kGoogleToken)[1].path, "/token");
}

// The state file in a temporary folder is what carries the new account across the restart below.
TEST_F(GoogleStandInTest, ANewEmailMakesOneAccountThatOutlivesARestart) {
    const test::TempFolder folder;
    Options options;
    options.state_file = folder.path() / "state.json";
    // Replaces the fixture's stack, which has no state file.
    stack = std::make_unique<Devstack>(options);

    // The chooser takes an address typed by hand, in any case, and lower-cases it.
    const std::string first_token = google_id_token(desktop_flow(), "New.Person@Example.COM");
    EXPECT_EQ(decoded_part(first_token, 1).value("email", ""), kNewEmail);
    const HttpResponse first = sign_in_with_google(first_token);
    ASSERT_EQ(first.status, 200) << first.body;
    const json made = json::parse(first.body);
    const std::string uid = made.value("localId", "");
    // A new uid is 28 characters and is not the demo account's.
    EXPECT_EQ(uid.size(), 28u);
    EXPECT_NE(uid, demo_account().uid);
    EXPECT_EQ(made.value("email", ""), kNewEmail);
    // Only the sign-in that makes the account says isNewUser.
    EXPECT_EQ(made.value("isNewUser", false), true);

    // A new account has no password to sign in with.
    const HttpResponse with_password = test::post_json(
        *client, stack->identity_origin() + "/v1/accounts:signInWithPassword?key=" + stack->web_api_key(),
        {{"email", kNewEmail}, {"password", "anything"}, {"returnSecureToken", true}});
    // The account was made by Google sign-in alone and has no password.
    EXPECT_EQ(with_password.status, 400);

    // Resetting first destroys the old devstack before the new one is constructed and reads the
    // same state file.
    stack.reset();
    stack = std::make_unique<Devstack>(options);
    // Through the other client, to show the subject does not depend on the client.
    const std::string second_token = google_id_token(installed_flow(), kNewEmail);
    // Google's subject of an account does not change between sign-ins, clients or restarts.
    EXPECT_EQ(decoded_part(second_token, 1).value("sub", ""), decoded_part(first_token, 1).value("sub", ""));
    const HttpResponse second = sign_in_with_google(second_token);
    ASSERT_EQ(second.status, 200) << second.body;
    // The same uid comes back, and isNewUser is absent on the second sign-in.
    EXPECT_EQ(json::parse(second.body).value("localId", ""), uid);
    EXPECT_FALSE(json::parse(second.body).contains("isNewUser"));
    // The Google ID tokens themselves are not kept.
    EXPECT_EQ(sign_in_with_google(first_token).status, 400);
}

TEST_F(GoogleStandInTest, RedirectUrisMustBeTheRegisteredFormExactly) {
    struct Case {
        std::string client_id;
        std::string redirect_uri;
        bool registered;
    };
    const std::string desktop = kClients.desktop_client_id;
    const std::string installed = kClients.installed_client_id;
    const std::string scheme = "com.googleusercontent.apps.100000000002-localdevstackinstalledclient0000";
    const std::vector<Case> cases = {
        {desktop, "http://127.0.0.1:1", true},
        {desktop, "http://127.0.0.1:65535", true},
        {desktop, "http://127.0.0.1:50719", true},
        {desktop, "http://localhost:50719", false},
        {desktop, "http://127.0.0.2:50719", false},
        {desktop, "http://127.0.0.1:50719/", false},
        {desktop, "http://127.0.0.1:50719/callback", false},
        {desktop, "http://127.0.0.1:50719?x=1", false},
        {desktop, "http://127.0.0.1:050719", false},
        {desktop, "http://127.0.0.1:0", false},
        {desktop, "http://127.0.0.1:65536", false},
        {desktop, "http://127.0.0.1:+80", false},
        {desktop, "http://127.0.0.1:", false},
        {desktop, "http://127.0.0.1", false},
        {desktop, "https://127.0.0.1:50719", false},
        {desktop, "HTTP://127.0.0.1:50719", false},
        {desktop, scheme + ":/oauth2redirect", false},
        {installed, scheme + ":/oauth2redirect", true},
        {installed, scheme + ":/oauth2redirect/", false},
        {installed, scheme + ":/oauth2callback", false},
        {installed, scheme + "://oauth2redirect", false},
        {installed,
         "com.googleusercontent.apps.100000000001-localdevstackdesktopclient000000:/oauth2redirect", false},
        {installed, "http://127.0.0.1:50719", false},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.redirect_uri);
        // State "s" makes the redirect start "?state=s&code=".
        Flow flow{"", test_case.client_id, test_case.redirect_uri, std::nullopt, "s"};
        const httplib::Result answer = authorize(authorization_query(flow));
        ASSERT_TRUE(answer);
        // Neither answer redirects: a good request shows the chooser, and a bad one shows an error
        // page, never a redirect to the unregistered URI.
        EXPECT_FALSE(answer->has_header("Location"));
        if (test_case.registered) {
            EXPECT_EQ(answer->status, 200);
            // And the code it leads to goes there.
            EXPECT_TRUE(choose_account(request_id_of(answer->body), "demo@zelo.test")
                            .starts_with(test_case.redirect_uri + "?state=s&code=4/0A"));
        } else {
            EXPECT_EQ(answer->status, 400);
            EXPECT_NE(answer->body.find("Error 400: redirect_uri_mismatch"), std::string::npos)
                << answer->body;
        }
    }
}

// Each case edits the desktop flow's query and expects an HTML error page with the status, a
// heading and a reason, and no redirect.
TEST_F(GoogleStandInTest, AuthorizationRequestRefusalsSayWhatIsWrong) {
    struct Case {
        const char* name;
        std::function<void(std::vector<FormPair>&)> change;
        int status;
        std::string heading;
        std::string why;
    };
    // This set only replaces pairs that already exist, unlike the token test's set, which adds a
    // missing field.
    const auto set = [](const std::string& name, const std::string& value) {
        return [name, value](std::vector<FormPair>& pairs) {
            for (FormPair& pair : pairs) {
                if (pair.first == name)
                    pair.second = value;
            }
        };
    };
    const auto drop = [](const std::string& name) {
        return [name](std::vector<FormPair>& pairs) {
            std::erase_if(pairs, [&name](const FormPair& pair) { return pair.first == name; });
        };
    };
    const std::vector<Case> cases = {
        {"unknown client", set("client_id", "1-x.apps.googleusercontent.com"), 401,
         "Error 401: invalid_client", "The OAuth client was not found."},
        {"no client", drop("client_id"), 400, "Error 400: invalid_request",
         "Missing required parameter: client_id"},
        // The client and its redirect URI are judged before the rest.
        {"unknown client, no scope",
         [&](std::vector<FormPair>& pairs) {
             set("client_id", "1-x.apps.googleusercontent.com")(pairs);
             // Dropping the scope as well shows the client is judged first: the answer is still
             // invalid_client, not the missing scope.
             drop("scope")(pairs);
         },
         401, "Error 401: invalid_client", "The OAuth client was not found."},
        {"no redirect URI", drop("redirect_uri"), 400, "Error 400: invalid_request",
         "Missing required parameter: redirect_uri"},
        // Echoed, and escaped.
        {"markup in the redirect URI", set("redirect_uri", "http://127.0.0.1:1/<b>x</b>"), 400,
         "Error 400: redirect_uri_mismatch", "redirect_uri=http://127.0.0.1:1/&lt;b&gt;x&lt;/b&gt; is not"},
        {"no response type", drop("response_type"), 400, "Error 400: invalid_request",
         "Missing required parameter: response_type"},
        {"implicit grant", set("response_type", "token"), 400, "Error 400: unsupported_response_type",
         "Invalid response_type: token"},
        {"no scope", drop("scope"), 400, "Error 400: invalid_request", "Missing required parameter: scope"},
        {"empty scope", set("scope", " "), 400, "Error 400: invalid_request",
         "Missing required parameter: scope"},
        {"unknown scope", set("scope", "openid drive"), 400, "Error 400: invalid_scope",
         "Some requested scopes were invalid. {invalid=[drive]}"},
        {"another method", set("code_challenge_method", "S512"), 400, "Error 400: invalid_request",
         "Invalid code_challenge_method: S512"},
        {"method in lower case", set("code_challenge_method", "s256"), 400, "Error 400: invalid_request",
         "Invalid code_challenge_method: s256"},
        {"short challenge", set("code_challenge", "abc"), 400, "Error 400: invalid_request",
         "Invalid code_challenge"},
        {"method without a challenge", drop("code_challenge"), 400, "Error 400: invalid_request",
         "Missing required parameter: code_challenge"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Each case starts from an untouched desktop query parsed back into pairs.
        std::vector<FormPair> pairs = parse_form_urlencoded(authorization_query(desktop_flow()));
        test_case.change(pairs);
        const httplib::Result answer = authorize(serialize_form_urlencoded(pairs));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, test_case.status);
        EXPECT_FALSE(answer->has_header("Location"));
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(answer->body.find(test_case.heading), std::string::npos) << answer->body;
        EXPECT_NE(answer->body.find(test_case.why), std::string::npos) << answer->body;
        // The markup sent in the redirect case must appear only escaped, never as a tag.
        EXPECT_EQ(answer->body.find("<b>"), std::string::npos);
    }
}

TEST_F(GoogleStandInTest, CancelRedirectsWithAccessDeniedAndTheState) {
    // The state comes back percent-encoded where a query needs it.
    Flow odd_state = desktop_flow();
    // A space, '&', '=', '/', a two-byte UTF-8 letter, '~' and '#'. In the expected location the
    // space, '&', '=', the letter's bytes and '#' are percent-encoded, while '/' and '~' stay as
    // written.
    odd_state.state = "a b&c=d/\xc3\xa9~#";
    struct Case {
        Flow flow;
        std::string expected;
    };
    for (const Case& test_case :
         {Case{desktop_flow(), "http://127.0.0.1:49152?error=access_denied&state=" + *desktop_flow().state},
          Case{odd_state, "http://127.0.0.1:49152?error=access_denied&state=a%20b%26c%3Dd/%C3%A9~%23"},
          Case{installed_flow(), installed_redirect_uri() + "?error=access_denied"}}) {
        SCOPED_TRACE(test_case.expected);
        const std::string request_id = start(test_case.flow);
        const ChooserAnswer answer =
            choose(serialize_form_urlencoded({{"request", request_id}, {"cancel", "1"}}));
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.location, test_case.expected);
        EXPECT_EQ(answer.cache_control, "no-store");
        // The request is answered: choosing an account now is too late.
        EXPECT_EQ(
            choose(serialize_form_urlencoded({{"request", request_id}, {"email", "demo@zelo.test"}})).status,
            400);
    }
}

TEST_F(GoogleStandInTest, TheChooserTakesOneAnswerFromItsOwnPageOnly) {
    // The same request id is used through the whole test, to show which posts spend it.
    const std::string request_id = start(desktop_flow());
    const std::string form =
        serialize_form_urlencoded({{"request", request_id}, {"email", "demo@zelo.test"}});
    const std::string port = stack->google_origin().substr(stack->google_origin().rfind(':') + 1);
    struct Refused {
        const char* name;
        std::vector<std::string> headers;
    };
    // Another loopback port is another site, even on the same address.
    for (const Refused& refused :
         {Refused{"another origin", {"Origin: http://127.0.0.1:1"}},
          Refused{"an opaque origin", {"Origin: null"}},
          Refused{"two origins", {"Origin: " + stack->google_origin(), "Origin: http://127.0.0.1:1"}},
          Refused{"a cross-site fetch", {"Sec-Fetch-Site: cross-site"}},
          Refused{"a rebound host name",
                  {"Host: attacker.example:" + port, "Origin: http://attacker.example:" + port}}}) {
        SCOPED_TRACE(refused.name);
        const ChooserAnswer answer = choose(form, refused.headers);
        // Each refused post gets 403 and no redirect.
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.location, "");
    }
    // None of them used the request up, nor did a post that names no account.
    for (const std::string& unusable :
         {serialize_form_urlencoded({{"request", request_id}}),
          serialize_form_urlencoded({{"request", request_id}, {"email", "not an address"}})}) {
        const ChooserAnswer answer = choose(unusable);
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(answer.body.find("Error 400: invalid_request"), std::string::npos);
    }
    // A post without Origin, as a client that is not a browser sends it, is taken, once.
    const ChooserAnswer chosen = choose(form, std::vector<std::string>{"Sec-Fetch-Site: same-origin"});
    EXPECT_EQ(chosen.status, 302);
    EXPECT_EQ(chosen.cache_control, "no-store");

    // A request started now and never answered, to be checked after the clock moves.
    const std::string expiring = start(installed_flow());
    // The clock moves 601 seconds; afterwards the unanswered request is refused, like the spent
    // and the made-up ids.
    stack->advance_clock(601s);
    for (const std::string& id : {request_id, expiring, std::string("made-up")}) {
        SCOPED_TRACE(id);
        const ChooserAnswer answer =
            choose(serialize_form_urlencoded({{"request", id}, {"email", "demo@zelo.test"}}));
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(answer.body.find("Error 400: invalid_request"), std::string::npos);
    }
}

TEST_F(GoogleStandInTest, TokenRefusalsUseGooglesShapesAndSpendTheCodeOnlyForItsOwnClient) {
    struct Case {
        const char* name;
        Flow flow;  // whose code is refused
        std::function<void(FormFields&)> change;
        int status;
        json expected;
        bool spends;  // whether the right exchange afterwards is refused too
    };
    // Replaces the field when present and adds it when absent, so "installed with a secret" can
    // add a client_secret the installed form lacks.
    const auto set = [](const std::string& name, const std::string& value) {
        return [name, value](FormFields& fields) {
            for (auto& field : fields) {
                if (field.first == name)
                    field.second = value;
            }
            if (std::none_of(fields.begin(), fields.end(),
                             [&name](const auto& f) { return f.first == name; }))
                fields.emplace_back(name, value);
        };
    };
    const auto drop = [](const std::string& name) {
        return [name](FormFields& fields) {
            std::erase_if(fields, [&name](const auto& field) { return field.first == name; });
        };
    };
    // Each case takes a fresh code for its own flow, so no case depends on another.
    const Flow desktop = desktop_flow();
    const Flow installed = installed_flow();
    const std::vector<Case> cases = {
        {"no grant type", desktop, drop("grant_type"), 400,
         oauth_error("invalid_request", "Missing required parameter: grant_type"), false},
        {"refresh grant", desktop, set("grant_type", "refresh_token"), 400,
         oauth_error("unsupported_grant_type", "Invalid grant_type: refresh_token"), false},
        {"no client", desktop, drop("client_id"), 400,
         oauth_error("invalid_request", "Could not determine client ID from request."), false},
        {"unknown client", desktop, set("client_id", "1-x.apps.googleusercontent.com"), 401,
         oauth_error("invalid_client", "The OAuth client was not found."), false},
        {"desktop without its secret", desktop, drop("client_secret"), 400,
         oauth_error("invalid_request", "client_secret is missing."), false},
        {"desktop with a wrong secret", desktop, set("client_secret", "GOCSPX-wrong"), 401,
         oauth_error("invalid_client", "Unauthorized"), false},
        {"installed with a secret", installed, set("client_secret", kClients.desktop_client_secret), 401,
         oauth_error("invalid_client", "Unauthorized"), false},
        {"no code", desktop, drop("code"), 400,
         oauth_error("invalid_request", "Missing required parameter: code"), false},
        {"unknown code", desktop, set("code", "4/0Amadeup"), 400, oauth_error("invalid_grant", "Bad Request"),
         false},
        // A stranger cannot spend another client's code.
        {"the other client", desktop,
         [&](FormFields& fields) {
             set("client_id", installed.client_id)(fields);
             set("redirect_uri", installed.redirect_uri)(fields);
             // The installed client sends no secret, so the desktop secret is removed too.
             drop("client_secret")(fields);
         },
         400, oauth_error("invalid_grant", "Unauthorized"), false},
        {"another loopback port", desktop, set("redirect_uri", "http://127.0.0.1:49153"), 400,
         oauth_error("redirect_uri_mismatch", "Bad Request"), true},
        {"no redirect URI", installed, drop("redirect_uri"), 400,
         oauth_error("redirect_uri_mismatch", "Bad Request"), true},
        {"no verifier", installed, drop("code_verifier"), 400,
         oauth_error("invalid_grant", "Missing code verifier."), true},
        {"the challenge as the verifier", desktop, set("code_verifier", kChallenge), 400,
         oauth_error("invalid_grant", "Invalid code verifier."), true},
        {"a verifier one character short", installed,
         set("code_verifier", std::string(kVerifier).substr(0, 42)), 400,
         oauth_error("invalid_grant", "Invalid code verifier."), true},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // right is the exchange that would succeed; wrong is a copy with the case's change
        // applied.
        const FormFields right = exchange_fields(test_case.flow, code_for(test_case.flow));
        FormFields wrong = right;
        test_case.change(wrong);
        const HttpResponse refused = exchange(wrong);
        EXPECT_EQ(refused.status, test_case.status);
        EXPECT_EQ(json::parse(refused.body, nullptr, false), test_case.expected) << refused.body;
        EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(refused.header("Cache-Control"), "no-store");

        const HttpResponse after = exchange(right);
        // Refusals about the client or a missing code leave the code usable; a mismatched redirect
        // URI or verifier spends it, so the right exchange after it fails too.
        if (test_case.spends) {
            EXPECT_EQ(after.status, 400);
            EXPECT_EQ(json::parse(after.body, nullptr, false), oauth_error("invalid_grant", "Bad Request"));
        } else {
            EXPECT_EQ(after.status, 200) << after.body;
        }
        // Used once, a code is gone.
        EXPECT_EQ(exchange(right).status, 400);
    }
}

TEST_F(GoogleStandInTest, CodesExpireAndPkceTakesBothMethodsAndNone) {
    const Flow flow = desktop_flow();
    // The form is built before the clock moves, so the code is issued, then presented late.
    const FormFields expired = exchange_fields(flow, code_for(flow));
    // After 601 seconds the unused code is refused as invalid_grant.
    stack->advance_clock(601s);
    const HttpResponse late = exchange(expired);
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(json::parse(late.body, nullptr, false), oauth_error("invalid_grant", "Bad Request"));

    // "plain": the verifier is the challenge itself.
    EXPECT_EQ(exchange(exchange_fields(flow, code_for(flow, "demo@zelo.test", kVerifier, "plain"))).status,
              200);
    // No challenge at all: the code needs no verifier.
    std::vector<FormPair> pairs = parse_form_urlencoded(authorization_query(installed_flow()));
    // starts_with matches both code_challenge and code_challenge_method, removing the whole PKCE
    // pair.
    std::erase_if(pairs, [](const FormPair& pair) { return pair.first.starts_with("code_challenge"); });
    const httplib::Result page = authorize(serialize_form_urlencoded(pairs));
    ASSERT_TRUE(page);
    const std::string code =
        query_value_of(choose_account(request_id_of(page->body), "demo@zelo.test"), "code");
    FormFields fields = exchange_fields(installed_flow(), code);
    // With no challenge in the request, the exchange is made without a verifier and still
    // succeeds.
    std::erase_if(fields, [](const auto& field) { return field.first == "code_verifier"; });
    EXPECT_EQ(exchange(fields).status, 200);
}

TEST_F(GoogleStandInTest, SignInWithIdpRefusesWhatGoogleDidNotVouchFor) {
    const std::string google_token = google_id_token(desktop_flow());
    // An ID token signed by the identity service itself, obtained by password sign-in, used to
    // show that only Google's signature is accepted.
    const std::string identity_token =
        json::parse(
            test::post_json(
                *client,
                stack->identity_origin() + "/v1/accounts:signInWithPassword?key=" + stack->web_api_key(),
                {{"email", "demo@zelo.test"}, {"password", "zelo-demo"}, {"returnSecureToken", true}})
                .body)
            .value("idToken", "");
    // The refusal for any token that does not verify: missing, foreign, changed or expired.
    const std::string unverified = "INVALID_IDP_RESPONSE : Unable to verify the ID Token signature.";
    struct Case {
        const char* name;
        json body;
        std::string key;
        std::string code;  // empty: the API key refusal
    };
    const std::string key = stack->web_api_key();
    // Identical to a good body but without requestUri.
    json no_request_uri = idp_body("id_token=" + google_token + "&providerId=google.com");
    no_request_uri.erase("requestUri");
    const std::vector<Case> cases = {
        {"wrong key", idp_body("id_token=" + google_token + "&providerId=google.com"), "AIzaWrong", ""},
        {"no requestUri", no_request_uri, key, "MISSING_REQUEST_URI"},
        {"body not JSON", "id_token=x", key, "MISSING_REQUEST_URI"},
        {"another provider", idp_body("id_token=" + google_token + "&providerId=facebook.com"), key,
         "INVALID_PROVIDER_ID : Provider Id is not supported."},
        {"no provider", idp_body("id_token=" + google_token), key,
         "INVALID_PROVIDER_ID : Provider Id is not supported."},
        {"no token", idp_body("providerId=google.com"), key, unverified},
        {"the identity service's own token",
         idp_body("id_token=" + identity_token + "&providerId=google.com"), key, unverified},
        {"a changed token", idp_body("id_token=" + google_token + "x&providerId=google.com"), key,
         unverified},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const HttpResponse answer = sign_in_with_idp(test_case.body, test_case.key);
        EXPECT_EQ(answer.status, 400);
        // An empty code marks the wrong-key case, whose body is checked only for the API key
        // message.
        if (!test_case.code.empty())
            EXPECT_EQ(json::parse(answer.body, nullptr, false), identity_refusal(test_case.code))
                << answer.body;
        else
            EXPECT_NE(answer.body.find("API key not valid"), std::string::npos) << answer.body;
    }

    Account disabled = demo_account();
    disabled.disabled = true;
    // Replaces the demo account with a disabled copy, and re-adding the demo account below makes
    // the same token work again.
    stack->add_account(disabled);
    const HttpResponse refused = sign_in_with_google(google_token);
    EXPECT_EQ(json::parse(refused.body, nullptr, false), identity_refusal("USER_DISABLED"));
    stack->add_account(demo_account());
    EXPECT_EQ(sign_in_with_google(google_token).status, 200);
    // A Google ID token is good for an hour on the devstack's clock.
    stack->advance_clock(3600s);
    const HttpResponse expired = sign_in_with_google(google_token);
    EXPECT_EQ(json::parse(expired.body, nullptr, false), identity_refusal(unverified));
    // The refusal must not echo the token back.
    EXPECT_EQ(expired.body.find(google_token), std::string::npos);
}

TEST_F(GoogleStandInTest, TheGoogleRoutesCanBeScripted) {
    // -1 when no answer came, so a transport failure matches no status.
    const auto status_of = [](const httplib::Result& result) { return result ? result->status : -1; };
    const std::vector<std::pair<const char*, std::function<int()>>> routes = {
        {kAuthorize, [&] { return status_of(authorize(authorization_query(desktop_flow()))); }},
        {kChooseAccount,
         [&] {
             // A made-up request id, since only the scripted status matters here.
             return choose(serialize_form_urlencoded({{"request", "x"}, {"email", "a@b.c"}})).status;
         }},
        {kGoogleToken,
         [&] {
             // A bare form; the scripted failure answers before the form is judged.
             return exchange({{"grant_type", "authorization_code"}}).status;
         }},
        {kSignInWithIdp, [&] { return sign_in_with_google("x").status; }},
    };
    for (const auto& [route, call] : routes) {
        SCOPED_TRACE(route);
        // The first failure is scripted in process with 502, the second over HTTP with 503; they
        // answer in that order.
        stack->fail_next(route, Reply{502, "<html>Bad gateway</html>", "text/html"});
        // Tests that run the stand-ins as a program script them over HTTP.
        EXPECT_EQ(test::post_json(*client, stack->dashboard_origin() + "/_devstack/fail-next",
                                  {{"route", route}, {"status", 503}})
                      .status,
                  204);
        EXPECT_EQ(call(), 502);
        EXPECT_EQ(call(), 503);
        // Both scripted failures are used up, so the third call reaches the real route.
        EXPECT_NE(call(), 503);
        // All three calls are recorded, scripted failures included.
        EXPECT_EQ(stack->requests(route).size(), 3u);
    }
}

}  // namespace
}  // namespace zelo::devstack
