// Start-up with a restored session and no launch links: the dashboard opens signed in, and a failed sign-on
// falls back to the sign-in page with the reason on it. Runs the routing task on the fake shell against the
// service stand-ins on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/auth_error.hpp"
#include "account/endpoints.hpp"
#include "account/identity_client.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "app/tasks.hpp"
#include "devstack/devstack.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_server.hpp"

namespace zelo::app {
namespace {

using test::FakeShell;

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

    // Runs the task as the setup routine would, with no launch links, and returns what it printed.
    std::string route() {
        testing::internal::CaptureStderr();
        route_startup_links(m_shell, {});
        return testing::internal::GetCapturedStderr();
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

TEST_F(StartupRouting, AFailedRefreshSignsOutAndSendsNoEvent) {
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
    EXPECT_TRUE(m_shell.emitted.empty());
    EXPECT_FALSE(account::current_session(*m_state).has_value());
    EXPECT_TRUE(m_shell.store.secrets.empty());
}

}  // namespace
}  // namespace zelo::app
