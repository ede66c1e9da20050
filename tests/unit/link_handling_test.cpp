// Link handling on the fake shell: which payloads count, and which tasks, windows and lines each list of
// links gives, in which order. Task bodies that need no service run here; the signed-in ones run against the
// service stand-ins in startup_routing_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/auth_error.hpp"
#include "account/endpoints.hpp"
#include "account/google_completion.hpp"
#include "account/google_sign_in.hpp"
#include "app/deployment.hpp"
#include "app/link_handling.hpp"
#include "app/page_windows.hpp"
#include "app/product.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_url.hpp"

namespace zelo::app {
namespace {

using test::url_of;
using test::urls_of;

using test::FakeShell;

const std::string kOrigin(deployment::kDashboardOrigin);

// The number the next secondary window will carry (the counter is the process's; this uses one number up).
std::uint64_t next_window_number() {
    const auto label = next_window_label(SecondaryWindowKind::Page);
    return std::stoull(label.substr(label.find('-') + 1)) + 1;
}

std::string page_label(std::uint64_t number) {
    return "page-" + std::to_string(number);
}

class LinkHandling : public ::testing::Test {
  protected:
    // What the links set going: tasks spawned and windows built or focused, in order.
    std::vector<std::string> effects() const {
        std::vector<std::string> out;
        for (const auto& call : m_shell.calls) {
            if (call.starts_with("spawn ") || call.starts_with("build ") || call.starts_with("focus ")) {
                out.push_back(call);
            }
        }
        return out;
    }
    std::vector<std::string> task_names() const {
        std::vector<std::string> names;
        for (const auto& task : m_shell.tasks) {
            names.push_back(task.name);
        }
        return names;
    }
    // handle_links, and what it printed.
    std::string handle(const std::vector<std::string>& links) {
        testing::internal::CaptureStderr();
        handle_links(m_shell, urls_of(links));
        return testing::internal::GetCapturedStderr();
    }
    std::string deliver(const nlohmann::json& payload) {
        testing::internal::CaptureStderr();
        on_deep_link_event(m_shell, payload);
        return testing::internal::GetCapturedStderr();
    }
    // Runs the one spawned task, and returns what it printed.
    std::string run_only_task() {
        EXPECT_EQ(m_shell.tasks.size(), 1U);
        if (m_shell.tasks.empty()) {
            return "(no task)";
        }
        testing::internal::CaptureStderr();
        m_shell.tasks[0].body();
        return testing::internal::GetCapturedStderr();
    }
    // The program's state with nobody signed in; the services are nowhere, as no call may reach them.
    AppState& register_state() {
        auto& state = test::register_account_state(m_shell, test::make_client());
        const std::string nowhere = test::unreachable_origin();
        test::register_endpoints(m_shell,
                                 account::ServiceEndpoints{nowhere, nowhere, nowhere, kOrigin, "key"});
        account::register_google_config(
            m_shell, account::GoogleConfig{nowhere, nowhere, "desktop-id", "secret", "installed-id",
                                           redirect_scheme()});
        return state;
    }

    FakeShell m_shell;
};

TEST_F(LinkHandling, APayloadCountsOnlyAsAnArrayOfAbsoluteUrlStrings) {
    using nlohmann::json;
    struct Case {
        const char* name;
        json payload;
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"empty array", json::array(), std::vector<std::string>{}},
        {"one link", json::array({"zeloai://agents/42"}), std::vector<std::string>{"zeloai://agents/42"}},
        {"links in order, as the parser writes them", json::array({"HTTPS://App.Zelo.AI/c/1", "zeloai:new"}),
         std::vector<std::string>{"https://app.zelo.ai/c/1", "zeloai:new"}},
        {"a string", json("zeloai://agents/42"), std::nullopt},
        {"an object", json{{"url", "zeloai://agents/42"}}, std::nullopt},
        {"null", json(nullptr), std::nullopt},
        {"a number in the array", json::array({"zeloai://a", 7}), std::nullopt},
        {"a nested array", json::array({json::array({"zeloai://a"})}), std::nullopt},
        {"a relative URL", json::array({"/agents/42"}), std::nullopt},
        {"a relative URL after a good one", json::array({"zeloai://a", "agents"}), std::nullopt},
        {"an empty string", json::array({""}), std::nullopt},
        {"a host the parser refuses", json::array({"https://exa mple.com/"}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto links = links_from_payload(c.payload);
        ASSERT_EQ(links.has_value(), c.expected.has_value());
        if (links) {
            std::vector<std::string> texts;
            for (const auto& url : *links) {
                texts.push_back(url.href());
            }
            EXPECT_EQ(texts, *c.expected);
        }
    }
}

TEST_F(LinkHandling, ARefusedPayloadDoesNothingAtAll) {
    using nlohmann::json;
    // Each holds links that would open something, or print something, if they counted.
    for (const auto& payload : {json::array({kOrigin + "/c/1", "relative"}), json::array({"mailto:a@b.c", 1}),
                                json(kOrigin + "/projects"), json::array()}) {
        SCOPED_TRACE(payload.dump());
        EXPECT_EQ(deliver(payload), "");
        EXPECT_TRUE(m_shell.calls.empty());
        EXPECT_TRUE(m_shell.tasks.empty());
    }
}

TEST_F(LinkHandling, AnAcceptedPayloadIsRoutedInItsOrder) {
    const auto page = next_window_number();
    const std::string printed =
        deliver(nlohmann::json::array({"mailto:a@example.com", kOrigin + "/projects", "zeloai://c/9"}));

    EXPECT_EQ(printed, "[zelo] ignored link: mailto:a@example.com\n");
    EXPECT_EQ(effects(), (std::vector<std::string>{"spawn zelo-link", "build " + page_label(page),
                                                   "focus " + page_label(page) + "#1"}));
    ASSERT_NE(m_shell.window(page_label(page)), nullptr);
    EXPECT_EQ(m_shell.window(page_label(page))->description.url.value, kOrigin + "/c/9");
}

TEST_F(LinkHandling, EachOutcomeGivesItsTaskOrWindowAndPageWindowsOpenAtOnce) {
    const std::string redirect = redirect_scheme() + ":/oauth2redirect?";
    const auto page = next_window_number();
    const std::string printed = handle({
        kOrigin + "/projects",
        kOrigin + "/c/1",
        "https://example.com/x",
        "zeloai://app/settings/advanced",
        redirect + "code=abc",
        "zeloai://agents/7",
        redirect + "error=access_denied",
        "zeloai://issues/3",
    });

    // Code and settings first, then the dashboard links in their order; page windows are built on this
    // thread before handle_links returns, while the sign-on tasks have only been started.
    EXPECT_EQ(effects(), (std::vector<std::string>{
                             "spawn zelo-google",
                             "spawn zelo-settings",
                             "spawn zelo-link",
                             "build " + page_label(page),
                             "focus " + page_label(page) + "#1",
                             "spawn zelo-link",
                             "build " + page_label(page + 1),
                             "focus " + page_label(page + 1) + "#2",
                         }));
    EXPECT_EQ(m_shell.window(page_label(page))->description.url.value, kOrigin + "/c/1");
    EXPECT_EQ(m_shell.window(page_label(page + 1))->description.url.value, kOrigin + "/issues/3");
    EXPECT_EQ(m_shell.window("main"), nullptr);
    // Google's error is taken too, but the code beside it is what the one Google task completes.
    EXPECT_EQ(printed, "[zelo] ignored link: https://example.com/x\n");
    // Names the system keeps for a thread.
    for (const auto& name : task_names()) {
        EXPECT_LE(name.size(), 15U) << name;
    }
}

TEST_F(LinkHandling, NoLinksDoNothing) {
    EXPECT_EQ(handle({}), "");
    EXPECT_TRUE(m_shell.calls.empty());
}

TEST_F(LinkHandling, ALinkTaskWithNobodySignedInWritesItsLine) {
    register_state();
    struct Case {
        const char* link;
        const char* task;
        std::string printed;
    };
    const Case cases[] = {
        {"zeloai://app/settings/browser", "zelo-settings",
         "[zelo] could not open settings: Not signed in.\n"},
        {"zeloai://agents/42?x=1", "zelo-link", "[zelo] could not open the dashboard: Not signed in.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        m_shell.tasks.clear();
        m_shell.calls.clear();
        ASSERT_EQ(handle({c.link}), "");
        ASSERT_EQ(task_names(), std::vector<std::string>{c.task});
        EXPECT_EQ(run_only_task(), c.printed);
        EXPECT_EQ(m_shell.window("main"), nullptr);
        EXPECT_TRUE(m_shell.emitted.empty());
    }
}

TEST_F(LinkHandling, ACodeWithNothingPendingReachesTheSignInPage) {
    auto& state = register_state();
    ASSERT_EQ(handle({redirect_scheme() + ":/oauth2redirect?code=4%2F0A"}), "");

    EXPECT_EQ(run_only_task(),
              "[zelo] Google sign-in failed: No Google sign-in was waiting for that answer.\n");
    ASSERT_EQ(m_shell.emitted.size(), 1U);
    EXPECT_EQ(m_shell.emitted[0].first, account::kSignInErrorEvent);
    EXPECT_EQ(m_shell.emitted[0].second, std::string(account::kNoPendingSignInText));
    EXPECT_FALSE(state.pending_google_sign_in.get().has_value());
}

// Google's error in a redirect link ends the wait of the sign-in page; the pending sign-in stays for the next
// start to replace, and with a code beside it the code is what counts.
TEST_F(LinkHandling, GooglesErrorWithoutACodeReachesTheSignInPage) {
    auto& state = register_state();
    const account::PkcePair pending{std::string(64, 'a'), std::string(43, 'b')};
    const std::string redirect = redirect_scheme() + ":/oauth2redirect?";
    struct Case {
        std::string link;
        std::string text;
    };
    const Case cases[] = {
        {redirect + "error=access_denied", "Google sign-in was cancelled."},
        {redirect + "error=server_error&error_description=x", "Google sign-in failed (server_error)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        m_shell.tasks.clear();
        m_shell.emitted.clear();
        state.pending_google_sign_in.set(pending);
        ASSERT_EQ(handle({c.link}), "");
        ASSERT_EQ(task_names(), std::vector<std::string>{"zelo-google"});
        EXPECT_EQ(run_only_task(), "[zelo] Google sign-in failed: " + c.text + "\n");
        ASSERT_EQ(m_shell.emitted.size(), 1U);
        EXPECT_EQ(m_shell.emitted[0].first, account::kSignInErrorEvent);
        EXPECT_EQ(m_shell.emitted[0].second, c.text);
        ASSERT_TRUE(state.pending_google_sign_in.get().has_value());
        EXPECT_EQ(state.pending_google_sign_in.get()->verifier, pending.verifier);
    }

    // With no sign-in pending, nobody is told anything.
    state.pending_google_sign_in.set(std::nullopt);
    m_shell.tasks.clear();
    m_shell.emitted.clear();
    ASSERT_EQ(handle({redirect + "error=access_denied"}), "");
    EXPECT_EQ(run_only_task(), "");
    EXPECT_TRUE(m_shell.emitted.empty());

    // A code beside the error: one task, the completion's, which takes the pending sign-in.
    m_shell.tasks.clear();
    ASSERT_EQ(handle({redirect + "error=access_denied", redirect + "code=4%2F0A"}), "");
    EXPECT_EQ(task_names(), std::vector<std::string>{"zelo-google"});
}

}  // namespace
}  // namespace zelo::app
