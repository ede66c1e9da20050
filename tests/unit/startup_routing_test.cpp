// Start-up with a restored session: the dashboard opens signed in at the first dashboard link, page windows
// follow, and a failed sign-on falls back to the sign-in page with the reason on it; and the link tasks that
// sign on. Runs the task bodies on the fake shell against the service stand-ins on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "account/auth_error.hpp"
#include "account/endpoints.hpp"
#include "account/identity_client.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "app/deployment.hpp"
#include "app/link_handling.hpp"
#include "app/main_window.hpp"
#include "app/product.hpp"
#include "devstack/devstack.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_server.hpp"
#include "support/test_url.hpp"

namespace zelo::app {
namespace {

using test::FakeShell;

const std::string kOrigin(deployment::kDashboardOrigin);

class StartupRouting : public ::testing::Test {
  protected:
    StartupRouting() : m_state(&test::register_account_state(m_shell, test::make_client())) {}

    void use_endpoints(std::string identity, std::string functions, std::string dashboard) {
        test::register_endpoints(
            m_shell, account::ServiceEndpoints{identity, identity, std::move(functions), std::move(dashboard),
                                               m_devstack.web_api_key()});
    }

    // A session the stand-in issued for the demo account, as a previous run would have stored it.
    account::Session demo_session() {
        account::ServiceEndpoints endpoints{
            m_devstack.identity_origin(), m_devstack.identity_origin(), {}, {}, m_devstack.web_api_key()};
        auto api = account::new_api_client(m_state->client, endpoints);
        const auto demo = devstack::demo_account();
        auto answer = account::call_identity_api(
            api, "accounts:signInWithPassword",
            {{"email", demo.email}, {"password", demo.password}, {"returnSecureToken", true}});
        EXPECT_TRUE(answer);
        return account::session_from_sign_in(*answer, demo.email);
    }

    // The stand-ins, with the dashboard named by the deployment's origin: the links name that origin, and
    // the sign-on honours a target only there. Nothing loads pages on the fake shell.
    void use_stand_ins() {
        use_endpoints(m_devstack.identity_origin(), m_devstack.functions_origin(), kOrigin);
    }

    // Runs the task as the setup routine would, with these launch links, and returns what it printed.
    std::string route(const std::vector<std::string>& links = {}) {
        testing::internal::CaptureStderr();
        route_startup_links(m_shell, test::urls_of(links));
        return testing::internal::GetCapturedStderr();
    }

    // Where in the call log a call first appears (the log's size when it does not).
    size_t position_of(const std::string& prefix) const {
        for (size_t i = 0; i < m_shell.calls.size(); ++i) {
            if (m_shell.calls[i].starts_with(prefix)) {
                return i;
            }
        }
        return m_shell.calls.size();
    }
    std::vector<std::string> page_window_urls() {
        std::vector<std::string> urls;
        for (const auto& ref : m_shell.windows()) {
            if (ref.label.starts_with("page-")) {
                urls.push_back(m_shell.window(ref.label)->description.url.value);
            }
        }
        return urls;
    }

    devstack::Devstack m_devstack;
    FakeShell m_shell;
    AppState* m_state = nullptr;
};

TEST_F(StartupRouting, ARestoredSessionOpensTheDashboardSignedIn) {
    use_endpoints(m_devstack.identity_origin(), m_devstack.functions_origin(), m_devstack.dashboard_origin());
    account::save_session(*m_state, demo_session());

    EXPECT_EQ(route(), "");

    auto* main = m_shell.window("main");
    ASSERT_NE(main, nullptr);
    const std::string prefix = m_devstack.dashboard_origin() + "/dashboard?zelo_auth_token=";
    ASSERT_EQ(main->url.rfind(prefix, 0), 0U) << main->url;
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(m_shell.emitted.empty());
    // The token in the window is one the minting function issued for the session.
    EXPECT_EQ(m_devstack.requests(devstack::kMint).size(), 1U);
}

TEST_F(StartupRouting, AFailedSignOnOpensTheSignInPageWithTheReason) {
    const std::string nowhere = test::unreachable_origin();
    use_endpoints(nowhere, nowhere, m_devstack.dashboard_origin());
    // Valid for an hour: no refresh is needed, so the mint call is what fails.
    account::save_session(*m_state, demo_session());

    const std::string printed = route();

    EXPECT_EQ(printed, "[zelo] could not open the dashboard: " + std::string(account::kOfflineText) + "\n");
    auto* main = m_shell.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->description.url.kind, shell::WindowUrl::Kind::AppPage);
    EXPECT_EQ(main->url, "index.html");
    ASSERT_EQ(m_shell.emitted.size(), 1U);
    EXPECT_EQ(m_shell.emitted[0].first, account::kSignInErrorEvent);
    EXPECT_EQ(m_shell.emitted[0].second, std::string(account::kOfflineText));
    // Only the sign-on failed: the user stays signed in for the next try.
    EXPECT_TRUE(account::current_session(*m_state).has_value());
}

// The sign-on itself has already put the sign-in page in "main"; the reason must reach it all the same.
TEST_F(StartupRouting, AFailedRefreshSignsOutAndShowsTheReasonOnTheSignInPage) {
    const std::string nowhere = test::unreachable_origin();
    use_endpoints(nowhere, nowhere, m_devstack.dashboard_origin());
    auto session = demo_session();
    session.expires_at = 1;  // long expired: the refresh runs and cannot reach the service
    account::save_session(*m_state, session);

    const std::string printed = route();

    EXPECT_EQ(printed, "[zelo] could not open the dashboard: " + std::string(account::kOfflineText) + "\n");
    auto* main = m_shell.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->url, "index.html");
    // One sign-in window: the fallback does not build a second one.
    EXPECT_EQ(std::count(m_shell.calls.begin(), m_shell.calls.end(), "build main"), 1);
    ASSERT_EQ(m_shell.emitted.size(), 1U);
    EXPECT_EQ(m_shell.emitted[0].first, account::kSignInErrorEvent);
    EXPECT_EQ(m_shell.emitted[0].second, std::string(account::kOfflineText));
    EXPECT_FALSE(account::current_session(*m_state).has_value());
    EXPECT_TRUE(m_shell.store.secrets.empty());
}

TEST_F(StartupRouting, TheFirstDashboardLinkIsTheTargetAndPageWindowsFollowTheSignOn) {
    use_stand_ins();
    account::save_session(*m_state, demo_session());

    EXPECT_EQ(
        route({kOrigin + "/c/1", kOrigin + "/projects?tab=2", "zeloai://agents/9", kOrigin + "/issues/4"}),
        "");

    const std::string main = test::main_window_url(m_shell);
    EXPECT_EQ(main.rfind(kOrigin + "/projects?tab=2&zelo_auth_token=", 0), 0U) << main;
    // One sign-on: the further dashboard link is dropped.
    EXPECT_EQ(m_devstack.requests(devstack::kMint).size(), 1U);
    EXPECT_EQ(page_window_urls(), (std::vector<std::string>{kOrigin + "/c/1", kOrigin + "/issues/4"}));
    EXPECT_LT(position_of("navigate main"), position_of("build page-"));
    EXPECT_TRUE(m_shell.tasks.empty());
}

TEST_F(StartupRouting, WithOnlyPageLinksTheDashboardOpensAtTheLastPage) {
    use_stand_ins();
    account::save_session(*m_state, demo_session());
    m_state->last_page.set(kOrigin + "/agents/5");

    EXPECT_EQ(route({"zeloai://c/7"}), "");

    const std::string main = test::main_window_url(m_shell);
    EXPECT_EQ(main.rfind(kOrigin + "/agents/5?zelo_auth_token=", 0), 0U) << main;
    EXPECT_EQ(page_window_urls(), std::vector<std::string>{kOrigin + "/c/7"});
    EXPECT_LT(position_of("navigate main"), position_of("build page-"));
}

TEST_F(StartupRouting, LinksTheStartUpDoesNotActOnLeaveNoTrace) {
    use_stand_ins();
    account::save_session(*m_state, demo_session());

    EXPECT_EQ(route({"zeloai://app/settings/advanced", redirect_scheme() + ":/oauth2redirect?code=abc",
                     "mailto:ada@example.com", "https://example.com/", "zeloai://app/other"}),
              "");

    const std::string main = test::main_window_url(m_shell);
    EXPECT_EQ(main.rfind(kOrigin + "/dashboard?zelo_auth_token=", 0), 0U) << main;
    EXPECT_TRUE(m_shell.tasks.empty());
    EXPECT_TRUE(m_shell.emitted.empty());
    EXPECT_TRUE(page_window_urls().empty());
}

TEST_F(StartupRouting, PageWindowsStillOpenAfterAFailedSignOn) {
    const std::string nowhere = test::unreachable_origin();
    use_endpoints(nowhere, nowhere, kOrigin);
    account::save_session(*m_state, demo_session());

    const std::string printed = route({kOrigin + "/c/1"});

    EXPECT_EQ(printed, "[zelo] could not open the dashboard: " + std::string(account::kOfflineText) + "\n");
    EXPECT_EQ(test::main_window_url(m_shell), "index.html");
    EXPECT_EQ(m_shell.emitted.size(), 1U);
    EXPECT_EQ(page_window_urls(), std::vector<std::string>{kOrigin + "/c/1"});
    EXPECT_LT(position_of("build main"), position_of("build page-"));
}

// Another task has shown the dashboard meanwhile, and the user is still signed in: nothing to fall back to.
TEST_F(StartupRouting, AFailedSignOnLeavesAnExistingDashboardAlone) {
    const std::string nowhere = test::unreachable_origin();
    use_endpoints(nowhere, nowhere, kOrigin);
    account::save_session(*m_state, demo_session());
    ASSERT_TRUE(create_main_window(m_shell, shell::WindowUrl::external(kOrigin + "/dashboard")));
    m_shell.calls.clear();

    const std::string printed = route();

    EXPECT_EQ(printed, "[zelo] could not open the dashboard: " + std::string(account::kOfflineText) + "\n");
    EXPECT_EQ(test::main_window_url(m_shell), kOrigin + "/dashboard");
    EXPECT_EQ(position_of("build"), m_shell.calls.size());
    EXPECT_EQ(position_of("focus"), m_shell.calls.size());
    EXPECT_TRUE(m_shell.emitted.empty());
}

// The tasks that later links start, signed in: each opens the dashboard at its page with a fresh token.
TEST_F(StartupRouting, LinkTasksOpenTheirPagesSignedIn) {
    use_stand_ins();
    account::save_session(*m_state, demo_session());
    struct Case {
        const char* link;
        std::string page;  // the main window's URL before the token
    };
    const Case cases[] = {
        {"zeloai://app/settings/advanced", kOrigin + "/settings?"},
        {"zeloai://app/settings/browser", kOrigin + "/settings?tab=connections&"},
        {"zeloai://agents/42?x=1#top", kOrigin + "/agents/42?x=1&"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        m_shell.tasks.clear();
        testing::internal::CaptureStderr();
        handle_links(m_shell, {test::url_of(c.link)});
        ASSERT_EQ(m_shell.tasks.size(), 1U);
        m_shell.tasks[0].body();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const std::string main = test::main_window_url(m_shell);
        EXPECT_EQ(main.rfind(c.page + "zelo_auth_token=", 0), 0U) << main;
    }
    EXPECT_EQ(m_devstack.requests(devstack::kMint).size(), 3U);
}

}  // namespace
}  // namespace zelo::app
