// The main window's life: creation, replacement, hiding on close, bringing it forward, the sign-in window.
#include <gtest/gtest.h>

#include "app/main_window.hpp"
#include "app/second_instance.hpp"
#include "shell/asset_origin.hpp"
#include "support/fake_shell.hpp"

namespace zelo::app {
namespace {

using shell::WindowEvent;
using shell::WindowEventKind;
using test::FakeShell;

// The expected string is written out in full, so any change to webview_user_agent's tokens fails
// here; test 24 then checks that the main window's description carries this same value.
TEST(MainWindow, UserAgentIsTheDesktopEdgeStringWithTheProductTokens) {
    EXPECT_EQ(
        webview_user_agent(),
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
        "Safari/537.36 Edg/131.0.0.0 ZeloDesktop/0.3.0 ZeloWindows/0.3.0");
}

// create_main_window builds one window under the label "main" and registers one event handler on
// it, and the call log shows the build comes before the handler is added.
TEST(MainWindow, CreateDescribesTheMainWindowAndWatchesIt) {
    FakeShell shell;
    auto window = create_main_window(shell, shell::WindowUrl::app_page("index.html"));
    ASSERT_TRUE(window);
    auto* made = shell.window("main");
    ASSERT_NE(made, nullptr);
    const auto& d = made->description;
    EXPECT_EQ(d.title, "Zelo");
    EXPECT_EQ(d.url.kind, shell::WindowUrl::Kind::AppPage);
    EXPECT_EQ(d.url.value, "index.html");
    EXPECT_EQ(d.inner_size.width, 1280);
    EXPECT_EQ(d.inner_size.height, 860);
    ASSERT_TRUE(d.min_inner_size);
    EXPECT_EQ(d.min_inner_size->width, 900);
    EXPECT_EQ(d.min_inner_size->height, 600);
    EXPECT_EQ(d.user_agent, webview_user_agent());
    // A count of one catches a handler registered twice on the same window.
    EXPECT_EQ(made->handlers.size(), 1u);
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"build main", "add_handler main#1"}));
}

// The first window uses an external URL and the second an app page, so replacement does not depend
// on the kind of URL; clearing the log leaves only the replacement's own steps.
TEST(MainWindow, CreateDestroysTheOldWindowOutrightFirst) {
    FakeShell shell;
    ASSERT_TRUE(create_main_window(shell, shell::WindowUrl::external("https://dash.example/dashboard")));
    shell.calls.clear();

    auto second = create_main_window(shell, shell::WindowUrl::app_page("index.html"));
    ASSERT_TRUE(second);
    // The fake shell numbers builds from 1 (main#1, then main#2), so 2 shows a newly built window
    // rather than the old one reused.
    EXPECT_EQ(second->id, 2u);
    // Destroyed without a close request: no hide, and the new window is built after the old one is gone.
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"destroy main#1", "build main", "add_handler main#2"}));
    // One window remains, so the old one was removed rather than left hidden beside the new one.
    EXPECT_EQ(shell.windows().size(), 1u);
}

TEST(MainWindow, CloseRequestHidesInsteadOfClosing) {
    FakeShell shell;
    auto window = create_main_window(shell, shell::WindowUrl::app_page("index.html"));
    ASSERT_TRUE(window);
    shell.calls.clear();

    // Only a CloseRequested event makes the handler prevent the close and hide the window, which
    // keeps the window alive for show_main_window.
    WindowEvent close(WindowEventKind::CloseRequested);
    shell.fire(*window, close);
    EXPECT_TRUE(close.close_prevented());
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"hide main#1"}));

    // Other events change nothing.
    shell.calls.clear();
    // Focus changes pass through the handler untouched: no prevented close and no shell call.
    for (auto kind : {WindowEventKind::Focused, WindowEventKind::Unfocused}) {
        WindowEvent other(kind);
        shell.fire(*window, other);
        EXPECT_FALSE(other.close_prevented());
    }
    EXPECT_TRUE(shell.calls.empty());

    // Showing it again brings back the same window.
    show_main_window(shell);
    EXPECT_TRUE(shell.window("main")->visible);
    // Matching ids show the hidden window was revealed, not rebuilt.
    EXPECT_EQ(shell.window("main")->ref.id, window->id);
}

TEST(MainWindow, ShowRunsItsThreeStepsInOrderAndIgnoresFailures) {
    FakeShell shell;
    // With no main window, show_main_window returns without calling the shell; it never creates
    // one.
    show_main_window(shell);
    EXPECT_TRUE(shell.calls.empty()) << "no main window: nothing is created";

    ASSERT_TRUE(create_main_window(shell, shell::WindowUrl::app_page("index.html")));
    shell.calls.clear();
    // Show and unminimize are made to fail, yet focus still runs, so a failing step does not stop
    // the later ones and the order stays show, unminimize, focus.
    shell.failing_operations = {"show", "unminimize"};
    show_main_window(shell);
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show main#1", "unminimize main#1", "focus main#1"}));
}

TEST(MainWindow, SignInWindowFailureIsReportedOnceAndTheExistingWindowShown) {
    FakeShell shell;
    // The fake fails only the next build with this message, which open_sign_in_window writes to
    // stderr after its "[zelo]" prefix, leaving no window behind.
    shell.fail_next_build = "engine exploded";
    testing::internal::CaptureStderr();
    open_sign_in_window(shell);
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[zelo] could not open the sign-in window: engine exploded\n");
    EXPECT_EQ(shell.windows().size(), 0u);

    testing::internal::CaptureStderr();
    // The build now succeeds, so nothing is printed and a focused "main" window on index.html is
    // left.
    open_sign_in_window(shell);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto* made = shell.window("main");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->url, "index.html");
    EXPECT_TRUE(made->focused);
}

TEST(MainWindow, SecondInstanceHandsTheArgumentsOnAndBringsTheWindowForward) {
    FakeShell shell;
    // Without any window, the launch arguments are still accepted and one deep-link event is
    // emitted carrying the argument after the program path.
    on_second_instance(shell, {"/usr/bin/zelo", "zeloai://open"}, "/home/someone");
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"accept_launch_arguments"})) << "no window is created";
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0],
              std::make_pair(std::string("deep-link://new-url"), nlohmann::json::array({"zeloai://open"})));

    ASSERT_TRUE(create_main_window(shell, shell::WindowUrl::app_page("index.html")));
    // The window is hidden first so the second call must bring it back: show, unminimize and focus
    // follow accepting the arguments.
    ASSERT_TRUE(shell.hide_window(*shell.find_window("main")));
    shell.calls.clear();
    on_second_instance(shell, {"/usr/bin/zelo"}, "/");
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"accept_launch_arguments", "show main#1",
                                                     "unminimize main#1", "focus main#1"}));
    // The recorded arguments are the full list including the program path; the working directory
    // is not part of them.
    EXPECT_EQ(shell.launch_arguments.back(), (std::vector<std::string>{"/usr/bin/zelo"}));
}

TEST(AssetOrigin, AppPagesLiveOnTheLocalOrigin) {
    // app_page_url joins the page to kAppAssetOrigin with exactly one slash whether or not the
    // page name starts with one.
    EXPECT_EQ(shell::app_page_url("index.html"), std::string(shell::kAppAssetOrigin) + "/index.html");
    EXPECT_EQ(shell::app_page_url("/index.html"), std::string(shell::kAppAssetOrigin) + "/index.html");
    // A query and fragment after the page, and the bare origin, are still app asset URLs.
    EXPECT_TRUE(shell::is_app_asset_url(shell::app_page_url("index.html") + "?q#f"));
    EXPECT_TRUE(shell::is_app_asset_url(shell::kAppAssetOrigin));
    for (const char* other : {"https://localhost/index.html", "zelo-app://other/index.html", "not a url",
                              "zelo-app://localhost.evil.example/", "about:blank"}) {
        // Each string is checked under its own trace, so one wrong acceptance does not hide the
        // others.
        SCOPED_TRACE(other);
        EXPECT_FALSE(shell::is_app_asset_url(other));
    }
}

}  // namespace
}  // namespace zelo::app
