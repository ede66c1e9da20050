// The navigation policy: which URLs stay, the recording of the current and last page, the settings file it
// writes, and what happens to URLs that leave the program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/main_window.hpp"
#include "app/navigation.hpp"
#include "app/settings_file.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_folder.hpp"

namespace zelo::app {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;
using test::file_bytes;
using test::TempFolder;

Url url_of(std::string_view text) {
    auto url = parse_url(text);
    if (!url) {
        throw std::runtime_error("test URL does not parse: " + std::string(text));
    }
    return *url;
}

// Rules of an imagined production deployment, so that the tables do not depend on the one this build is for.
const AppUrlRules kRules{
    "zelo-app", "localhost", {"zelo.ai", "zelo-ai.web.app", "zelo-ai.firebaseapp.com", "cloudfunctions.net"}};

using enum NavigationClass;

TEST(NavigationPolicy, ClassifiesUrls) {
    struct Case {
        const char* name;
        const char* url;
        NavigationClass expected;
        bool app;
        bool checkout;
    };
    const Case cases[] = {
        {"about", "about:blank", Stay, true, false},
        {"blob", "blob:https://example.com/5b1c", Stay, true, false},
        {"data", "data:text/html,<p>hi</p>", Stay, true, false},
        {"local scheme", "zelo-app://localhost/index.html", Stay, true, false},
        // The program's own pages are the shell's scheme and host together; either alone is somewhere else.
        {"local scheme on another host", "zelo-app://elsewhere/x", Outside, false, false},
        {"local host on http", "http://localhost:1430/x", Outside, false, false},
        {"local host on https", "https://localhost/x", Outside, false, false},
        {"local host under another scheme", "other://localhost/x", Outside, false, false},
        // A scheme the URL parser does not know keeps the host as written; the comparison lower-cases it.
        {"local host in upper case", "zelo-app://LOCALHOST/x", Stay, true, false},
        {"service domain", "https://zelo.ai/", Stay, true, false},
        {"service domain in upper case", "other://ZELO.AI/x", Stay, true, false},
        {"service domain over http", "http://zelo.ai/agents", Stay, true, false},
        {"subdomain", "https://app.zelo.ai/agents", Stay, true, false},
        {"deep subdomain", "https://a.b.zelo.ai/", Stay, true, false},
        {"hosting domain", "https://zelo-ai.web.app/x", Stay, true, false},
        {"second hosting domain", "https://zelo-ai.firebaseapp.com/__/auth", Stay, true, false},
        {"functions domain", "https://us-central1-zelo-ai.cloudfunctions.net/mint", Stay, true, false},
        {"domain letters without a dot", "https://evilzelo.ai/", Outside, false, false},
        {"domain as a prefix", "https://zelo.ai.example.com/", Outside, false, false},
        {"domain in the path", "https://example.com/zelo.ai", Outside, false, false},
        {"domain as user name", "https://zelo.ai@example.com/", Outside, false, false},
        {"foreign https", "https://example.com/", Outside, false, false},
        {"file", "file:///etc/passwd", Outside, false, false},
        {"checkout", "https://zelo.ai/managed-checkout", Outside, true, true},
        {"checkout with query", "https://zelo.ai/managed-checkout?plan=pro", Outside, true, true},
        {"below checkout", "https://app.zelo.ai/managed-checkout/session/1", Outside, true, true},
        {"checkout with a trailing slash", "https://zelo.ai/managed-checkout/", Outside, true, true},
        {"checkout followed by another character", "https://zelo.ai/managed-checkoutx", Stay, true, false},
        {"checkout in another case", "https://zelo.ai/Managed-Checkout", Stay, true, false},
        {"checkout path on the local scheme", "zelo-app://localhost/managed-checkout", Stay, true, false},
        {"checkout path off the app domains", "https://example.com/managed-checkout", Outside, false, false},
        {"javascript", "javascript:void(0)", Stay, false, false},
        {"mailto", "mailto:help@zelo.ai", Outside, false, false},
        {"tel", "tel:+15550100", Outside, false, false},
        {"the program's own link scheme", "zeloai://open?agent=1", Outside, false, false},
        {"other scheme", "ftp://example.com/file", Outside, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Url url = url_of(c.url);
        EXPECT_EQ(classify_navigation(kRules, url), c.expected);
        EXPECT_EQ(is_app_url(kRules, url), c.app);
        EXPECT_EQ(is_checkout_url(kRules, url), c.checkout);
    }
}

TEST(NavigationPolicy, HttpMeansExactlyHttpOrHttps) {
    EXPECT_TRUE(is_http_url(url_of("http://a.example/")));
    EXPECT_TRUE(is_http_url(url_of("HTTPS://a.example/")));
    EXPECT_FALSE(is_http_url(url_of("ws://a.example/")));
    EXPECT_FALSE(is_http_url(url_of("httpx://a.example/")));
    EXPECT_FALSE(is_http_url(url_of("about:blank")));
}

// The rules compiled into this build, written out: a change to the deployment's domains or to the shell's
// own origin must show up here.
TEST(NavigationPolicy, DeploymentRulesHoldTheDeploymentsDomainsAndTheLocalOrigin) {
    const auto& rules = app_url_rules();
    EXPECT_EQ(rules.local_scheme, "zelo-app");
    EXPECT_EQ(rules.local_host, "localhost");
    EXPECT_EQ(rules.app_domains,
              (std::vector<std::string>{"127.0.0.1", "localhost", "zelo.localhost", "app.zelo.localhost"}));
    EXPECT_EQ(&app_url_rules(), &rules) << "built once";
    for (const auto& domain : rules.app_domains) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(classify_navigation(rules, url_of("https://" + domain + "/agents")), Stay);
    }
}

TEST(NextKeptQueryPair, SkipsSignOnKeysComparedAfterDecoding) {
    std::string_view rest =
        "zelo_auth_token=t&a=1&&zelo%5Fauth%5Fphone=p&zelo+auth_token=2&b&zelo_auth_tokenx=3";
    std::vector<std::pair<std::string, std::string>> kept;
    while (auto pair = next_kept_query_pair(rest)) {
        kept.push_back(std::move(*pair));
    }
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "1"}, {"zelo auth_token", "2"}, {"b", ""}, {"zelo_auth_tokenx", "3"}}));
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(next_kept_query_pair(rest), std::nullopt);
}

class RecordNavigationTest : public ::testing::Test {
  protected:
    TempFolder m_folder;
    // A folder that does not exist yet: the first stored page creates it.
    fs::path m_settings = m_folder.path() / "config" / "app.zeloai.zelo" / "settings.json";
    AppState m_state;

    void SetUp() override { m_state.settings_path = m_settings; }
};

TEST_F(RecordNavigationTest, StoresDashboardPagesWithoutTheSignOnKeys) {
    struct Case {
        const char* name;
        const char* url;
        std::optional<std::string> last_page;  // nullopt: not stored, no file
    };
    const Case cases[] = {
        {"dashboard page", "https://zelo.ai/agents/7?tab=runs#top", "https://zelo.ai/agents/7?tab=runs#top"},
        {"over http, on a subdomain", "http://app.zelo.ai/x", "http://app.zelo.ai/x"},
        {"token and one other pair", "https://zelo.ai/agents?zelo_auth_token=abc&tab=x",
         "https://zelo.ai/agents?tab=x"},
        {"token only", "https://zelo.ai/agents?zelo_auth_token=abc", "https://zelo.ai/agents"},
        {"token and phone, fragment kept", "https://zelo.ai/a?zelo_auth_phone=%2B1&zelo_auth_token=t#f",
         "https://zelo.ai/a#f"},
        {"encoded key", "https://zelo.ai/a?zelo%5Fauth%5Ftoken=t&k=v", "https://zelo.ai/a?k=v"},
        {"kept pairs are re-encoded", "https://zelo.ai/a?q=a%20b&r=c+d&s=~%7e&zelo_auth_token=t",
         "https://zelo.ai/a?q=a+b&r=c+d&s=%7E%7E"},
        {"pair without a value", "https://zelo.ai/a?flag&zelo_auth_token=t", "https://zelo.ai/a?flag="},
        {"empty query", "https://zelo.ai/a?", "https://zelo.ai/a"},
        {"only separators", "https://zelo.ai/a?&&#f", "https://zelo.ai/a#f"},
        {"path beginning with the login letters", "https://zelo.ai/loginx", "https://zelo.ai/loginx"},
        {"login", "https://zelo.ai/login", std::nullopt},
        {"login with a query", "https://zelo.ai/login?zelo_auth_token=t", std::nullopt},
        {"below login", "https://zelo.ai/login/sso", std::nullopt},
        {"checkout", "https://zelo.ai/managed-checkout", std::nullopt},
        {"sign-in page on the local scheme", "zelo-app://localhost/index.html", std::nullopt},
        {"local host over http", "http://localhost:1430/index.html", std::nullopt},
        {"javascript", "javascript:void(0)", std::nullopt},
        {"about", "about:blank", std::nullopt},
        {"foreign page", "https://example.com/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState state;
        state.settings_path = m_settings;
        const Url url = url_of(c.url);
        record_navigation(kRules, state, url);

        EXPECT_EQ(state.current_page.get(), std::optional<Url>(url))
            << "the current page is exactly as navigated";
        EXPECT_EQ(state.last_page.get(), c.last_page);
        if (c.last_page) {
            EXPECT_EQ(file_bytes(m_settings), "{\n  \"last_page\": \"" + *c.last_page + "\"\n}");
        } else {
            EXPECT_FALSE(fs::exists(m_settings));
        }
        fs::remove_all(m_folder.path() / "config");
    }
}

TEST_F(RecordNavigationTest, PagesThatAreNotStoredLeaveTheLastPageAndTheFileAlone) {
    record_navigation(kRules, m_state, url_of("https://zelo.ai/agents?zelo_auth_token=t"));
    const std::string stored = "{\n  \"last_page\": \"https://zelo.ai/agents\"\n}";
    ASSERT_EQ(file_bytes(m_settings), stored);

    const Url login = url_of("https://zelo.ai/login");
    record_navigation(kRules, m_state, login);
    EXPECT_EQ(m_state.current_page.get(), login);
    EXPECT_EQ(m_state.last_page.get(), "https://zelo.ai/agents");
    EXPECT_EQ(file_bytes(m_settings), stored);

    // The next stored page replaces the whole file.
    record_navigation(kRules, m_state, url_of("https://zelo.ai/b"));
    EXPECT_EQ(file_bytes(m_settings), "{\n  \"last_page\": \"https://zelo.ai/b\"\n}");
    EXPECT_EQ(read_last_page(m_settings), "https://zelo.ai/b");
}

TEST_F(RecordNavigationTest, UnwritableFileKeepsThePageInMemorySilently) {
    // A file where the settings folder should be: neither the folder nor the file can be made.
    std::ofstream(m_folder.path() / "config") << "not a folder";
    testing::internal::CaptureStderr();
    record_navigation(kRules, m_state, url_of("https://zelo.ai/agents"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m_state.last_page.get(), "https://zelo.ai/agents");
}

// A click on a file link is recorded like any navigation, and only the response shows it is a download: the
// page stays, so the pages recorded go back, or a restart would fetch the file again instead of the page.
TEST_F(RecordNavigationTest, ANavigationThatBecameADownloadIsTakenBack) {
    const Url page = url_of("https://zelo.ai/agents/7?zelo_auth_token=t");
    const Url file = url_of("https://zelo.ai/files/report.pdf");
    const std::string stored = "{\n  \"last_page\": \"https://zelo.ai/agents/7\"\n}";
    record_navigation(kRules, m_state, page);
    record_navigation(kRules, m_state, file);
    ASSERT_EQ(m_state.last_page.get(), "https://zelo.ai/files/report.pdf");

    // The engine's URL may lack the fragment the link had.
    undo_download_navigation(m_state, url_of("https://zelo.ai/files/report.pdf#page=2"));
    EXPECT_EQ(m_state.current_page.get(), page);
    EXPECT_EQ(m_state.last_page.get(), "https://zelo.ai/agents/7");
    EXPECT_EQ(file_bytes(m_settings), stored);
    // Only once, and only the navigation recorded last.
    undo_download_navigation(m_state, page);
    EXPECT_EQ(m_state.current_page.get(), page);
    record_navigation(kRules, m_state, file);
    record_navigation(kRules, m_state, url_of("https://zelo.ai/b"));
    undo_download_navigation(m_state, file);
    EXPECT_EQ(m_state.last_page.get(), "https://zelo.ai/b");

    // A download from a page that is never the last page (the login page, a foreign one in a page window)
    // leaves the last page alone and gives back the current page, none included.
    AppState fresh;
    fresh.settings_path = m_folder.path() / "fresh" / "settings.json";
    record_navigation(kRules, fresh, url_of("https://zelo.ai/login/export"));
    undo_download_navigation(fresh, url_of("https://zelo.ai/login/export"));
    EXPECT_EQ(fresh.current_page.get(), std::nullopt);
    EXPECT_EQ(fresh.last_page.get(), std::nullopt);
    EXPECT_FALSE(fs::exists(fresh.settings_path));
}

// Where the deployment counts the local host among its domains, a page served there over http is a dashboard
// page like any other; only the program's own pages are never the last page.
TEST_F(RecordNavigationTest, TheLocalHostOverHttpIsOnlyWhatTheDeploymentMakesIt) {
    const AppUrlRules local_rules{"zelo-app", "localhost", {"127.0.0.1", "localhost"}};
    record_navigation(local_rules, m_state, url_of("http://localhost:1430/agents"));
    EXPECT_EQ(m_state.last_page.get(), "http://localhost:1430/agents");
    record_navigation(local_rules, m_state, url_of("zelo-app://localhost/index.html"));
    EXPECT_EQ(m_state.last_page.get(), "http://localhost:1430/agents");
    EXPECT_EQ(read_last_page(m_settings), "http://localhost:1430/agents");
}

class OnNavigationTest : public RecordNavigationTest {
  protected:
    FakeShell m_shell;
    // A page of the deployment this build is for, since on_navigation applies that deployment's rules.
    std::string m_app_page = "https://" + app_url_rules().app_domains.at(0) + "/agents";
};

TEST_F(OnNavigationTest, StayingPagesAreAllowedAndUnrecordedBeforeSetup) {
    EXPECT_TRUE(on_navigation(m_shell, url_of(m_app_page)));
    EXPECT_TRUE(m_shell.opened_urls.empty());
    EXPECT_FALSE(fs::exists(m_settings));
}

TEST_F(OnNavigationTest, StayingPagesAreRecordedOnceTheStateIsRegistered) {
    auto state = std::make_shared<AppState>();
    state->settings_path = m_settings;
    register_app_state(m_shell, state);

    const Url url = url_of(m_app_page + "?zelo_auth_token=t&x=1");
    EXPECT_TRUE(on_navigation(m_shell, url));
    EXPECT_EQ(state->current_page.get(), url);
    EXPECT_EQ(state->last_page.get(), m_app_page + "?x=1");
    EXPECT_EQ(read_last_page(m_settings), m_app_page + "?x=1");
    EXPECT_TRUE(m_shell.opened_urls.empty());
}

TEST_F(OnNavigationTest, OutsideUrlsGoToTheSystemAndAreNotRecorded) {
    auto state = std::make_shared<AppState>();
    state->settings_path = m_settings;
    register_app_state(m_shell, state);

    const std::string checkout = "https://" + app_url_rules().app_domains.at(0) + "/managed-checkout/x";
    const std::vector<std::string> urls = {"https://example.com/page", "mailto:help@example.com",
                                           "zeloai://open", checkout};
    for (const auto& text : urls) {
        SCOPED_TRACE(text);
        const Url url = url_of(text);
        EXPECT_FALSE(on_navigation(m_shell, url));
        EXPECT_EQ(m_shell.opened_urls.back(), url.href());
    }
    EXPECT_EQ(m_shell.opened_urls.size(), 4u);
    EXPECT_EQ(state->current_page.get(), std::nullopt);
    EXPECT_EQ(state->last_page.get(), std::nullopt);
    EXPECT_FALSE(fs::exists(m_settings));
}

// Only web, mail and phone links and the program's own links may start something on the desktop; any other
// scheme would start whatever handler is registered for it, so it is refused without a word.
TEST_F(OnNavigationTest, OnlyWebMailPhoneAndOwnLinksReachTheSystem) {
    struct Case {
        const char* url;
        bool handed;
    };
    const Case cases[] = {
        {"https://example.com/a", true},
        {"http://example.com/a", true},
        {"mailto:help@example.com", true},
        {"tel:+15550100", true},
        {"zeloai://open?agent=1", true},
        {"file:///etc/passwd", false},
        {"ftp://example.com/file", false},
        {"smb://server/share", false},
        {"sms:+15550100", false},
        {"ms-word:ofe|u|https://example.com/a.docx", false},
        {"zelo-probe:x", false},
        // A link scheme of another build of the program is not this one's.
        {"zelo-dev://open", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        m_shell.opened_urls.clear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(on_navigation(m_shell, url_of(c.url))) << "the web view never goes there itself";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(m_shell.opened_urls,
                  c.handed ? std::vector<std::string>{url_of(c.url).href()} : std::vector<std::string>{});
    }
}

// The sign-on token (and the phone hint) never leave with a URL the system opens, nor in a line about it;
// a URL without them goes exactly as it is.
TEST_F(OnNavigationTest, TheSignOnKeysAreRemovedFromWhatLeaves) {
    const std::string checkout = "https://" + app_url_rules().app_domains.at(0) + "/managed-checkout";
    struct Case {
        std::string url;
        std::string handed;
    };
    const Case cases[] = {
        {checkout + "?zelo_auth_token=secret&plan=pro", checkout + "?plan=pro"},
        {"https://example.com/?zelo_auth_token=secret", "https://example.com/"},
        {"https://example.com/p?a=1&zelo%5Fauth%5Ftoken=secret#f", "https://example.com/p?a=1#f"},
        {"https://example.com/p?zelo_auth_phone=%2B1555&b=2", "https://example.com/p?b=2"},
        {"https://example.com/p?q=a%2Fb+c&x", "https://example.com/p?q=a%2Fb+c&x"},
        {"mailto:a@example.com?subject=zelo_auth_token", "mailto:a@example.com?subject=zelo_auth_token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        m_shell.opened_urls.clear();
        EXPECT_FALSE(on_navigation(m_shell, url_of(c.url)));
        EXPECT_EQ(m_shell.opened_urls, std::vector<std::string>{c.handed});
    }

    m_shell.failing_operations = {"open_url"};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(on_navigation(m_shell, url_of("https://example.com/p?zelo_auth_token=secret&a=1")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zelo] could not open https://example.com/p?a=1 in the browser: no handler for "
              "https://example.com/p?a=1\n");
}

TEST_F(OnNavigationTest, FailedOpenWritesOneLineAndStillDenies) {
    m_shell.failing_operations = {"open_url"};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(on_navigation(m_shell, url_of("https://example.com/a b")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zelo] could not open https://example.com/a%20b in the browser: no handler for "
              "https://example.com/a%20b\n");
    EXPECT_TRUE(m_shell.opened_urls.empty());
}

TEST_F(OnNavigationTest, EveryWebViewGetsThePolicy) {
    auto state = std::make_shared<AppState>();
    state->settings_path = m_settings;
    register_app_state(m_shell, state);
    const auto description = configure_webview({}, m_shell);
    ASSERT_TRUE(description.on_navigation);

    EXPECT_EQ(description.on_navigation(m_app_page), shell::NavigationDecision::Allow);
    EXPECT_EQ(state->current_page.get(), url_of(m_app_page));
    EXPECT_EQ(description.on_navigation("https://example.com/"), shell::NavigationDecision::Deny);
    EXPECT_EQ(m_shell.opened_urls, std::vector<std::string>{"https://example.com/"});
    // Text that is no URL is refused without asking the system to open it.
    for (const char* text : {"", "not a url", "https://exa mple.com/", "http://[::1/"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(description.on_navigation(text), shell::NavigationDecision::Deny);
    }
    EXPECT_EQ(m_shell.opened_urls.size(), 1u);
}

}  // namespace
}  // namespace zelo::app
