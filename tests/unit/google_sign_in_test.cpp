// The start of a Google sign-in on the fake shell: the authorization URL of either install, the pending pair,
// the browser, and which executable paths count as a packaged install.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/google_sign_in.hpp"
#include "account/loopback_receiver.hpp"
#include "account/pkce.hpp"
#include "base/form_urlencoded.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/raw_http.hpp"

namespace zelo::account {
namespace {

using namespace std::chrono_literals;
using test::PageAnswer;

// The values are positional, so their order must follow GoogleConfig's fields. The tests read the
// accounts origin, the desktop client's id and secret, the installed client's id and the redirect
// scheme from here by name.
const GoogleConfig kConfig{
    "https://accounts.google.test",
    "https://oauth2.google.test",
    "100000000001-desktopclient.apps.googleusercontent.com",
    "GOCSPX-desktop-secret",
    "100000000002-installedclient.apps.googleusercontent.com",
    "com.googleusercontent.apps.100000000002-installedclient",
};
// This must equal the accounts origin followed by the path that google_auth_url appends.
// expected_url builds on it, so a change on either side shows up as a mismatch of the whole URL.
const std::string kAuthEndpoint = "https://accounts.google.test/o/oauth2/v2/auth";
// A whole WindowsApps component makes the install count as packaged, which switches start() to the
// loopback flow. Tests that need that flow set m_shell.executable to this value.
const std::string kPackaged = "/x/WindowsApps/zelo";

// The text google_auth_url must give, written out by hand: pairs 1 to 7 for this client and challenge.
std::string expected_url(const std::string& client_id, const std::string& encoded_redirect,
                         const std::string& challenge) {
    // The comparisons are exact string matches, so the order of the pairs is checked along with
    // their values. Spaces in the scope appear as '+'. The state pair is left out, and the
    // loopback tests append it after prompt.
    return kAuthEndpoint + "?client_id=" + client_id + "&redirect_uri=" + encoded_redirect +
           "&response_type=code&scope=openid+email+profile&code_challenge=" + challenge +
           "&code_challenge_method=S256&prompt=select_account";
}

// The one value of `key` in the URL's query.
std::string query_value(const std::string& url, const std::string& key) {
    // If the URL has no '?', find returns npos, and npos + 1 wraps to 0, so the whole string is
    // parsed as the query.
    const auto query = url.substr(url.find('?') + 1);
    // This marker keeps an absent key apart from one whose value is empty. The redirect-scheme
    // test expects it for the state.
    std::string found = "(none)";
    // Values come back decoded by parse_form_urlencoded. If a key repeats, the last value wins.
    for (const auto& [name, value] : parse_form_urlencoded(query)) {
        if (name == key) {
            found = value;
        }
    }
    return found;
}

// The state as the form serializer writes it: of the PKCE set, only "~" is escaped.
std::string encoded_state(const std::string& state) {
    std::string out;
    for (char c : state) {
        // In the GoogleAuthUrl test, a-b._~Z9 becomes a-b._%7EZ9: the '-', '.' and '_' characters
        // pass through unchanged.
        out += c == '~' ? std::string("%7E") : std::string(1, c);
    }
    return out;
}

class GoogleStart : public ::testing::Test {
  protected:
    // m_shell is declared before m_state, so the shell is already built when the initializer list
    // hands it to register_account_state. Swapping those two members would pass in an unbuilt
    // shell.
    GoogleStart() : m_state(&test::register_account_state(m_shell, nullptr)) {
        register_google_config(m_shell, kConfig);
    }
    // A packaged start leaves a receiver waiting on its own thread with this fixture's shell: each one is
    // answered and seen to close its port before the shell goes.
    ~GoogleStart() override {
        // For each loopback start, this sends the receiver a refusal carrying that URL's own
        // state, so the receiver finishes its wait.
        for (const auto& url : m_loopback_urls) {
            const std::string redirect_uri = query_value(url, "redirect_uri");
            (void)test::raw_http(redirect_uri, "GET /?state=" + encoded_state(query_value(url, "state")) +
                                                   "&error=access_denied HTTP/1.1\r\n\r\n");
            // This polls up to 500 times, 10 ms apart (about 5 s), until a connect gets an empty
            // answer, which is taken to mean the port is closed.
            for (int i = 0; i < 500 && !test::raw_http(redirect_uri, "").empty(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
        }
    }

    // One start from the sign-in page; the URL the browser was asked to open lands in `url`.
    struct Started {
        // The page call is given this same pointer and reports its resolution or rejection through
        // it, so the test can read the outcome afterwards.
        std::shared_ptr<PageAnswer> answer = std::make_shared<PageAnswer>();
        std::string url;
        // Everything start_google_sign_in wrote to standard error. Every test expects it to be
        // empty.
        std::string printed;
    };
    Started start() {
        Started started;
        auto call = test::page_call("start_google_sign_in", nlohmann::json::object(), started.answer);
        // Clearing the calls first means only this start's open_url is found. Without it, a start
        // that opened nothing would still report the URL of an earlier start.
        m_shell.calls.clear();
        testing::internal::CaptureStderr();
        start_google_sign_in(m_shell, call);
        started.printed = testing::internal::GetCapturedStderr();
        for (const auto& line : m_shell.calls) {
            // "open_url " is 9 characters long, so substr(9) leaves exactly the URL. If several
            // URLs were opened, the last one wins.
            if (line.starts_with("open_url ")) {
                started.url = line.substr(9);
            }
        }
        // Only the loopback flow puts a state in the URL, so only those starts are queued for the
        // destructor to answer and wait on.
        if (started.url.find("&state=") != std::string::npos) {
            m_loopback_urls.push_back(started.url);
        }
        return started;
    }
    // This is a copy of the pair as stored right now, or nullopt when no sign-in is pending.
    std::optional<PkcePair> pending() const { return m_state->pending_google_sign_in.get(); }

    test::FakeShell m_shell;
    app::AppState* m_state;
    std::vector<std::string> m_loopback_urls;
};

// With no packaged path, the installed client's id is sent along with "<scheme>:/oauth2redirect",
// whose ':' and '/' are escaped as %3A%2F. The stored challenge must be the one derived from the
// stored verifier.
TEST_F(GoogleStart, AnOrdinaryInstallSendsTheInstalledClientToTheRedirectScheme) {
    const auto started = start();
    EXPECT_TRUE(started.answer->resolved_with_null()) << started.answer->rejection();
    const auto pair = pending();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
    EXPECT_EQ(
        m_shell.opened_urls,
        std::vector<std::string>{expected_url(
            kConfig.installed_client_id,
            "com.googleusercontent.apps.100000000002-installedclient%3A%2Foauth2redirect", pair->challenge)});
    // No state, no secret, no listener thread, nothing on standard error.
    EXPECT_TRUE(m_shell.tasks.empty());
    EXPECT_EQ(started.printed, "");
}

TEST_F(GoogleStart, APackagedInstallSendsTheDesktopClientToItsLoopbackPortWithAState) {
    m_shell.executable = kPackaged;
    const auto started = start();
    EXPECT_TRUE(started.answer->resolved_with_null()) << started.answer->rejection();
    const auto pair = pending();
    ASSERT_TRUE(pair);

    const std::string redirect = query_value(started.url, "redirect_uri");
    ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
    const std::string port = redirect.substr(17);
    ASSERT_FALSE(port.empty());
    EXPECT_NE(port[0], '0');
    EXPECT_GT(std::stoul(port), 0u);
    EXPECT_LE(std::stoul(port), 65535u);

    const std::string state = query_value(started.url, "state");
    // The state is drawn with the verifier's length and alphabet, but it must not be the verifier
    // itself.
    EXPECT_EQ(state.size(), kVerifierLength);
    EXPECT_EQ(state.find_first_not_of(kPkceCharacters), std::string::npos) << state;
    EXPECT_NE(state, pair->verifier);

    // This is an exact comparison: the state comes after prompt with its tilde escaped, so the
    // port found above must also be the one the URL encodes.
    EXPECT_EQ(started.url,
              expected_url(kConfig.desktop_client_id, "http%3A%2F%2F127.0.0.1%3A" + port, pair->challenge) +
                  "&state=" + encoded_state(state));
    // The secret goes only into the exchange.
    EXPECT_EQ(started.url.find(kConfig.desktop_client_secret), std::string::npos);
    EXPECT_EQ(started.printed, "");
}

TEST(GoogleAuthUrl, WritesTheStateLastAndEscapesItsTilde) {
    // This calls the builder directly with a string_view state. Its href() must place the state
    // after prompt and escape only the tilde.
    EXPECT_EQ(google_auth_url(kConfig.accounts_origin, "id", "ch-al_lenge", "http://127.0.0.1:49152",
                              std::string_view("a-b._~Z9"))
                  .href(),
              expected_url("id", "http%3A%2F%2F127.0.0.1%3A49152", "ch-al_lenge") + "&state=a-b._%7EZ9");
}

TEST(GoogleClients, LoopbackCarriesTheSecretAndThePortTheRedirectSchemeNeither) {
    const OAuthClient loopback = loopback_oauth_client(kConfig, 8);
    EXPECT_EQ(loopback.client_id, kConfig.desktop_client_id);
    EXPECT_EQ(loopback.redirect_uri, "http://127.0.0.1:8");
    EXPECT_EQ(loopback.client_secret, kConfig.desktop_client_secret);
    EXPECT_EQ(loopback_oauth_client(kConfig, 65535).redirect_uri, "http://127.0.0.1:65535");

    // The redirect-scheme client uses the installed id, "<scheme>:/oauth2redirect" and no secret.
    const OAuthClient redirect = redirect_oauth_client(kConfig);
    EXPECT_EQ(redirect.client_id, kConfig.installed_client_id);
    EXPECT_EQ(redirect.redirect_uri, kConfig.redirect_scheme + ":/oauth2redirect");
    EXPECT_EQ(redirect.client_secret, std::nullopt);
}

TEST_F(GoogleStart, ASecondStartReplacesThePendingPair) {
    // This runs once for each flow. Every start overwrites the pending pair with a new verifier,
    // while each URL keeps the challenge of the pair that was current when it was built.
    for (const char* executable : {"/usr/lib/zelo/zelo", kPackaged.c_str()}) {
        SCOPED_TRACE(executable);
        m_shell.executable = executable;
        const auto first = start();
        const auto first_pair = pending();
        const auto second = start();
        const auto second_pair = pending();
        ASSERT_TRUE(first_pair && second_pair);
        EXPECT_NE(first_pair->verifier, second_pair->verifier);
        EXPECT_EQ(query_value(second.url, "code_challenge"), second_pair->challenge);
        EXPECT_EQ(query_value(first.url, "code_challenge"), first_pair->challenge);
    }
}

TEST_F(GoogleStart, ABrowserThatCannotStartRejectsWithTheOpenersTextAndKeepsThePair) {
    // open_url fails for both flows. The rejection text is "no handler for " followed by the URL,
    // and the pair built for that URL stays pending.
    m_shell.failing_operations = {"open_url"};
    for (const char* executable : {"/usr/lib/zelo/zelo", kPackaged.c_str()}) {
        SCOPED_TRACE(executable);
        m_shell.executable = executable;
        // The pair is cleared each round, so the pair checked below can only come from this start.
        m_state->pending_google_sign_in.set(std::nullopt);
        const auto started = start();
        ASSERT_FALSE(started.url.empty());
        EXPECT_EQ(started.answer->rejection(), "no handler for " + started.url);
        const auto pair = pending();
        ASSERT_TRUE(pair);
        EXPECT_EQ(query_value(started.url, "code_challenge"), pair->challenge);
        EXPECT_EQ(started.printed, "");
    }
}

TEST(WindowsAppsComponent, OnlyAWholeComponentNamedWindowsAppsCounts) {
    struct Case {
        const char* path;
        bool packaged;
    };
    // Matching ignores case and accepts either slash as a separator. Only a whole component
    // counts, so WindowsAppsX, XWindowsApps and "Windows Apps" are rejected. An empty path or one
    // made only of separators is not packaged, while a bare "WindowsApps" is a single component
    // and counts.
    const Case cases[] = {
        {"C:\\Program Files\\WindowsApps\\Zelo_0.3.0\\zelo.exe", true},
        {"C:/Program Files/WINDOWSAPPS/Zelo/zelo.exe", true},
        {"/home/u/windowsapps/zelo", true},
        {"/x/WindowsApps/zelo", true},
        {"C:\\x/WindowsApps\\zelo", true},
        {"WindowsApps", true},
        {"C:\\Program Files\\WindowsAppsX\\zelo.exe", false},
        {"/x/WindowsAppsX/zelo", false},
        {"C:\\Program Files\\XWindowsApps\\zelo.exe", false},
        {"C:\\Program Files\\Windows Apps\\zelo.exe", false},
        {"C:\\Program Files\\Zelo\\zelo.exe", false},
        {"/usr/lib/zelo/zelo", false},
        {"", false},
        {"\\\\", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(has_windows_apps_component(c.path), c.packaged);
    }
}

TEST(PackagedInstall, DecidedByTheExecutablesPathAndFalseWhenItCannotBeRead) {
    test::FakeShell shell;
    shell.executable = kPackaged;
    EXPECT_TRUE(is_packaged_install(shell));
    shell.executable = "/usr/lib/zelo/zelo";
    EXPECT_FALSE(is_packaged_install(shell));
    shell.executable = kPackaged;
    // If the executable path cannot be read, the answer is false even though the configured path
    // would count.
    shell.failing_operations = {"executable_path"};
    EXPECT_FALSE(is_packaged_install(shell));
}

TEST_F(GoogleStart, AnUnreadableExecutablePathStartsTheRedirectSchemeFlow) {
    m_shell.executable = kPackaged;
    // The failed read means the install is not packaged, so the redirect-scheme URL is built and
    // query_value finds no state.
    m_shell.failing_operations = {"executable_path"};
    const auto started = start();
    EXPECT_TRUE(started.answer->resolved_with_null());
    EXPECT_EQ(query_value(started.url, "redirect_uri"), kConfig.redirect_scheme + ":/oauth2redirect");
    EXPECT_EQ(query_value(started.url, "state"), "(none)");
}

TEST_F(GoogleStart, TheRedirectUriNamesThePortTheReceiverListensOn) {
    m_shell.executable = kPackaged;
    const auto started = start();
    ASSERT_TRUE(started.answer->resolved_with_null());
    const std::string redirect_uri = query_value(started.url, "redirect_uri");
    const std::string state = query_value(started.url, "state");

    // This answers as a browser would after the user refuses. The receiver must reply with the
    // failure page.
    const auto answer =
        test::raw_http(redirect_uri, "GET /?state=" + encoded_state(state) +
                                         "&error=access_denied HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer, sign_in_result_page(ResultPage::Failure));

    // The receiver closes its listener once it has started the completion task.
    bool closed = false;
    // An empty answer to a bare connect counts as closed. This is tried up to 500 times, 10 ms
    // apart.
    for (int i = 0; i < 500 && !closed; ++i) {
        closed = test::raw_http(redirect_uri, "").empty();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(closed) << "the receiver kept its port";
    // Exactly one completion task, named zelo-google, must have been queued by the receiver.
    ASSERT_EQ(m_shell.tasks.size(), 1u);
    EXPECT_EQ(m_shell.tasks[0].name, "zelo-google");
}

}  // namespace
}  // namespace zelo::account
