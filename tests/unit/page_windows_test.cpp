// Page and popup windows: where a page's request for a new window goes, the windows built for it and for page
// links (labels, sizes, opener, focus), their titles, and what a refusal or a failed build leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/deployment.hpp"
#include "app/main_window.hpp"
#include "app/page_windows.hpp"
#include "support/fake_shell.hpp"
#include "support/test_url.hpp"

namespace zelo::app {
namespace {

using test::url_of;

using shell::LogicalPosition;
using shell::LogicalSize;
using shell::NewWindowRequest;
using test::FakeShell;

const std::string kOrigin(deployment::kDashboardOrigin);
// The connect pages, on whatever scheme and port: only the host counts.
const std::string kConnectPage = "http://" + std::string(deployment::kConnectHost) + ":8443/connect/slack";
// A host outside the app's URL rules, so the policy treats it as foreign.
const std::string kForeignPage = "https://example.com/pay";

// Parses the digits after the first hyphen, e.g. "popup-12" gives 12. Without a hyphen, find
// returns npos and npos + 1 wraps to 0, so the whole label is parsed and stoull throws.
std::uint64_t number_of(const std::string& label) {
    return std::stoull(label.substr(label.find('-') + 1));
}

// What the backend hands over with a page's request; only its identity matters here.
class TestOpener : public shell::OpenerEnvironment {};

// Each call makes a new opener object. A window's opener can therefore be matched against the
// pointer of its own request only.
NewWindowRequest request(std::string url, std::optional<LogicalSize> size = std::nullopt,
                         std::optional<LogicalPosition> position = std::nullopt) {
    return NewWindowRequest{std::move(url), size, position, std::make_shared<TestOpener>()};
}

// --- the choice

const AppUrlRules kRules{
    "zelo-app", "localhost", {"zelo.ai", "zelo-ai.web.app", "zelo-ai.firebaseapp.com", "cloudfunctions.net"}};
// This connect host goes to choose_new_window apart from kRules. The test after this one uses the
// deployment's own host and rules instead.
constexpr std::string_view kConnectHost = "connect.zelo.ai";

using enum NewWindowChoice;

// The rows show the order of checks. The connect host, compared without case, always gives Popup,
// even for checkout paths or with a size. A managed-checkout path on any other host goes to the
// browser, sized or not. A listed host or a subdomain of one gives PageWindow without a size and
// Popup with one. about:, blob:, data: and the app's own scheme give Popup. Foreign web pages go
// to the browser unless sized. A host that only begins with the connect host is foreign, and
// mailto goes to the browser.
TEST(NewWindowPolicy, ConnectHostFirstThenCheckoutThenAppUrlsBySize) {
    const std::optional<LogicalSize> sized = LogicalSize{500, 400};
    struct Case {
        const char* url;
        std::optional<LogicalSize> size;
        NewWindowChoice expected;
    };
    const Case cases[] = {
        {"https://connect.zelo.ai/slack", std::nullopt, Popup},
        {"https://CONNECT.Zelo.AI/slack", std::nullopt, Popup},
        {"https://connect.zelo.ai/slack", sized, Popup},
        // The checkout of the connect flow stays with its opener.
        {"https://connect.zelo.ai/managed-checkout", std::nullopt, Popup},
        {"https://app.zelo.ai/managed-checkout", std::nullopt, Browser},
        {"https://app.zelo.ai/managed-checkout/s/1", sized, Browser},
        {"https://app.zelo.ai/agents/1", std::nullopt, PageWindow},
        {"http://zelo.ai/agents/1", std::nullopt, PageWindow},
        {"https://app.zelo.ai/agents/1", sized, Popup},
        {"about:blank", std::nullopt, Popup},
        {"blob:https://app.zelo.ai/5b1c", std::nullopt, Popup},
        {"data:text/html,hi", std::nullopt, Popup},
        {"zelo-app://localhost/index.html", std::nullopt, Popup},
        {"https://example.com/", std::nullopt, Browser},
        {"https://example.com/", sized, Popup},
        {"https://connect.zelo.ai.example.com/", std::nullopt, Browser},
        {"mailto:ada@example.com", std::nullopt, Browser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(choose_new_window(kRules, kConnectHost, url_of(c.url), c.size), c.expected);
    }
}

// A connect host with a port in it, or anything else a URL's host can never be, would match no connect page.
TEST(NewWindowPolicy, TheDeploymentsConnectPagesOpenAsPopups) {
    const std::string host(deployment::kConnectHost);
    // The connect host must parse back as exactly the URL's host. Otherwise no real page could
    // ever match it.
    const auto page = parse_url("https://" + host + "/connect/slack");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->host(), host);
    // These are the real rules from app_url_rules, not the kRules table above.
    EXPECT_EQ(choose_new_window(app_url_rules(), host, *page, std::nullopt), Popup);
}

// --- the windows

class PageWindows : public ::testing::Test {
  protected:
    // The request as the backend makes it, and what the handler printed.
    std::optional<shell::WindowRef> ask(const NewWindowRequest& req) {
        // Capturing just around the handler leaves m_printed holding only what this one request
        // wrote.
        testing::internal::CaptureStderr();
        auto answer = on_new_window(m_shell, req);
        m_printed = testing::internal::GetCapturedStderr();
        return answer;
    }
    // True when any call the fake shell recorded begins with the prefix, e.g. "build" or "focus".
    bool called(const std::string& prefix) const {
        for (const auto& call : m_shell.calls) {
            if (call.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }

    // A new fixture, and so an empty fake shell, is made for every TEST_F.
    FakeShell m_shell;
    std::string m_printed;
};

// One row per kind of request: the window's label prefix, its sizes and where it is placed.
TEST_F(PageWindows, ARequestedWindowTakesItsKindSizesPositionAndOpener) {
    struct Case {
        const char* name;
        NewWindowRequest req;
        const char* prefix;
        LogicalSize inner;
        std::optional<LogicalPosition> position;
    };
    // The rows show the sizing rule. A dashboard page without a size gets 1100x760 and keeps any
    // position asked for. Asking for a size turns the same page into a popup of exactly that size.
    // A popup without a size gets 600x700.
    const std::vector<Case> cases = {
        {"dashboard page without features",
         request(kOrigin + "/agents/1"),
         "page-",
         {1100, 760},
         std::nullopt},
        {"dashboard page placed",
         request(kOrigin + "/agents/1", std::nullopt, LogicalPosition{40, 30}),
         "page-",
         {1100, 760},
         LogicalPosition{40, 30}},
        {"dashboard page with a size",
         request(kOrigin + "/agents/1", LogicalSize{480, 320}, LogicalPosition{5, 6}),
         "popup-",
         {480, 320},
         LogicalPosition{5, 6}},
        {"about:blank", request("about:blank"), "popup-", {600, 700}, std::nullopt},
        {"connect page", request(kConnectPage), "popup-", {600, 700}, std::nullopt},
        {"checkout on the connect host",
         request("http://" + std::string(deployment::kConnectHost) + "/managed-checkout"),
         "popup-",
         {600, 700},
         std::nullopt},
        {"foreign page with a size",
         request(kForeignPage, LogicalSize{300, 200}),
         "popup-",
         {300, 200},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls are cleared per case so that called("focus") sees only this request. Windows from
        // earlier cases stay, each under its own label.
        m_shell.calls.clear();
        const auto window = ask(c.req);
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->label.starts_with(c.prefix)) << window->label;
        const auto* made = m_shell.window(window->label);
        ASSERT_NE(made, nullptr);
        const auto& d = made->description;
        // The window gets the parsed URL's href, not the raw text of the request.
        EXPECT_EQ(d.url.value, url_of(c.req.url).href());
        EXPECT_EQ(d.title, "Zelo");
        EXPECT_EQ(d.inner_size.width, c.inner.width);
        EXPECT_EQ(d.inner_size.height, c.inner.height);
        // A page may ask for a tiny window; the user can still not make it smaller than this.
        ASSERT_TRUE(d.min_inner_size);
        EXPECT_EQ(d.min_inner_size->width, 320);
        EXPECT_EQ(d.min_inner_size->height, 240);
        EXPECT_EQ(d.position.has_value(), c.position.has_value());
        if (d.position && c.position) {
            EXPECT_EQ(d.position->x, c.position->x);
            EXPECT_EQ(d.position->y, c.position->y);
        }
        // The requester's environment, so that the window is the page's own (window.opener works).
        EXPECT_EQ(d.opener, c.req.opener);
        EXPECT_EQ(d.user_agent, webview_user_agent());
        // All three handlers are set, so pages in the new window can open windows and report
        // titles in turn.
        EXPECT_TRUE(d.on_navigation && d.on_new_window && d.on_title);
        // The program does not take the focus from the page that asked.
        EXPECT_FALSE(called("focus"));
        EXPECT_EQ(m_printed, "");
        // No URL was handed to the system for any of these kinds.
        EXPECT_TRUE(m_shell.opened_urls.empty());
    }
}

// Requests meant for the browser return no window and build nothing. Only web URLs reach
// opened_urls, exactly as written, query included. A file URL or unparseable text is dropped
// silently, with nothing printed.
TEST_F(PageWindows, RequestsForTheBrowserBuildNothing) {
    struct Case {
        const char* name;
        NewWindowRequest req;
        std::vector<std::string> opened;
    };
    const std::vector<Case> cases = {
        {"foreign page", request(kForeignPage), {kForeignPage}},
        {"checkout",
         request(kOrigin + "/managed-checkout?plan=pro"),
         {kOrigin + "/managed-checkout?plan=pro"}},
        {"checkout asked for with a size",
         request(kOrigin + "/managed-checkout", LogicalSize{400, 400}),
         {kOrigin + "/managed-checkout"}},
        // Not a scheme the system may be asked to open: nothing happens at all.
        {"file", request("file:///etc/passwd"), {}},
        {"not a URL", request("not a url"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_shell.calls.clear();
        m_shell.opened_urls.clear();
        EXPECT_FALSE(ask(c.req));
        EXPECT_FALSE(called("build"));
        EXPECT_EQ(m_shell.opened_urls, c.opened);
        EXPECT_EQ(m_printed, "");
    }
    // No case in the table left a window behind.
    EXPECT_TRUE(m_shell.windows().empty());
}

// A failed hand-off to the browser does not fall back to building a window. Only one line is
// printed, naming the URL and the shell's error text.
TEST_F(PageWindows, ABrowserThatCannotOpenTheUrlStillLeavesTheRequestRefused) {
    m_shell.failing_operations = {"open_url"};
    EXPECT_FALSE(ask(request(kForeignPage)));
    EXPECT_EQ(m_printed, "[zelo] could not open " + kForeignPage + " in the browser: no handler for " +
                             kForeignPage + "\n");
    EXPECT_TRUE(m_shell.windows().empty());
}

// The counter is shared and every build attempt takes the next number. Here: the page takes n, the
// about:blank popup n+1, the link window n+2, and the failed build n+3. The connect popup then
// takes n+4, so the numbers have no gaps and never repeat.
TEST_F(PageWindows, PageAndPopupWindowsShareOneCounterThatFailedBuildsUseUp) {
    const auto first = ask(request(kOrigin + "/agents/1"));
    ASSERT_TRUE(first);
    const auto n = number_of(first->label);
    const auto popup = ask(request("about:blank"));
    ASSERT_TRUE(popup);
    open_page_window(m_shell, url_of(kOrigin + "/c/1"));
    m_shell.fail_next_build = "engine gone";
    EXPECT_FALSE(ask(request(kOrigin + "/agents/2")));
    const auto after = ask(request(kConnectPage));
    ASSERT_TRUE(after);

    std::vector<std::string> built;
    for (const auto& call : m_shell.calls) {
        if (call.starts_with("build ")) {
            // "build " is six characters; what remains is the label.
            built.push_back(call.substr(6));
        }
    }
    const auto label = [n](const char* prefix, std::uint64_t offset) {
        return prefix + std::to_string(n + offset);
    };
    EXPECT_EQ(built, (std::vector<std::string>{label("page-", 0), label("popup-", 1), label("page-", 2),
                                               label("page-", 3), label("popup-", 4)}));
}

// A window opened for a link keeps the URL verbatim, query and fragment included, as an External
// URL. It has the page size and no position. Its minimum of 600x400 is larger than the 320x240 a
// requested window gets. It has no opener, since no page asked for it, and it is focused right
// after it is built.
TEST_F(PageWindows, APageWindowForALinkIsFocusedAndHasNoOpener) {
    open_page_window(m_shell, url_of(kOrigin + "/c/1?x=1#top"));
    ASSERT_EQ(m_shell.windows().size(), 1U);
    const auto ref = m_shell.windows()[0];
    const auto& d = m_shell.window(ref.label)->description;
    EXPECT_TRUE(ref.label.starts_with("page-"));
    EXPECT_EQ(d.url.kind, shell::WindowUrl::Kind::External);
    EXPECT_EQ(d.url.value, kOrigin + "/c/1?x=1#top");
    EXPECT_EQ(d.title, "Zelo");
    EXPECT_EQ(d.inner_size.width, 1100);
    EXPECT_EQ(d.inner_size.height, 760);
    ASSERT_TRUE(d.min_inner_size);
    EXPECT_EQ(d.min_inner_size->width, 600);
    EXPECT_EQ(d.min_inner_size->height, 400);
    EXPECT_FALSE(d.position);
    EXPECT_EQ(d.opener, nullptr);
    EXPECT_EQ(d.user_agent, webview_user_agent());
    EXPECT_TRUE(d.on_navigation && d.on_new_window && d.on_title);
    // Exactly two calls: the build, then the focus of that same window.
    EXPECT_EQ(m_shell.calls, (std::vector<std::string>{"build " + ref.label, "focus " + ref.label + "#1"}));
    EXPECT_TRUE(m_shell.window(ref.label)->focused);
}

// The two build paths write different lines. A requested window names its URL; a link window only
// says "a page window". Both end with the shell's error text.
TEST_F(PageWindows, FailedBuildsWriteTheirLines) {
    m_shell.fail_next_build = "the engine is gone";
    EXPECT_FALSE(ask(request(kOrigin + "/agents/1")));
    EXPECT_EQ(m_printed, "[zelo] could not open a window for " + kOrigin + "/agents/1: the engine is gone\n");

    m_shell.fail_next_build = "the engine is gone";
    // ask is not involved here, so stderr is captured by hand.
    testing::internal::CaptureStderr();
    open_page_window(m_shell, url_of(kOrigin + "/c/1"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zelo] could not open a page window: the engine is gone\n");
    // A failed build is never followed by a focus and leaves no window.
    EXPECT_FALSE(called("focus"));
    EXPECT_TRUE(m_shell.windows().empty());
}

// on_title copies the page's title into the window, for popups as well. Only an empty title falls
// back to the product name; a title of spaces is kept as it is.
TEST_F(PageWindows, TitlesFollowThePageAndFallBackToTheProductName) {
    const auto page = ask(request(kOrigin + "/agents/1"));
    const auto popup = ask(request(kConnectPage));
    ASSERT_TRUE(page && popup);
    for (const auto& ref : {*page, *popup}) {
        SCOPED_TRACE(ref.label);
        auto& on_title = m_shell.window(ref.label)->description.on_title;
        // Each const char* becomes a std::string, so title.empty() checks the text itself.
        for (const std::string title : {"Agent 7 · Zelo", "", "   "}) {
            on_title(ref, title);
            EXPECT_EQ(m_shell.window(ref.label)->description.title, title.empty() ? "Zelo" : title);
        }
    }
    // A window that has gone meanwhile: the error is ignored.
    on_page_title_changed(m_shell, shell::WindowRef{99, "page-99"}, "late");
}

// Every web view asks the same policy, "main" and the windows opened from its pages included.
TEST_F(PageWindows, EveryWebViewCarriesTheNewWindowPolicy) {
    // The main window is built with an external URL and gets the same new-window handler.
    ASSERT_TRUE(create_main_window(m_shell, shell::WindowUrl::external(kOrigin + "/dashboard")));
    const auto& from_main = m_shell.window("main")->description.on_new_window;
    ASSERT_TRUE(from_main);
    const auto page = from_main(request(kOrigin + "/agents/1"));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->label.starts_with("page-"));
    // main gets no title handler, so pages cannot retitle it.
    EXPECT_FALSE(m_shell.window("main")->description.on_title);

    // The page window's own handler applies the policy again: a sized app URL becomes a popup.
    const auto popup = m_shell.window(page->label)
                           ->description.on_new_window(request(kOrigin + "/x", LogicalSize{350, 250}));
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popup->label.starts_with("popup-"));
    // A popup's request for a foreign page goes to the browser. This is the only URL opened in the
    // whole test.
    EXPECT_FALSE(m_shell.window(popup->label)->description.on_new_window(request(kForeignPage)));
    EXPECT_EQ(m_shell.opened_urls, std::vector<std::string>{kForeignPage});
}

}  // namespace
}  // namespace zelo::app
