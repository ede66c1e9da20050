// The tray icon's description, its menu and click handlers, and the unread count in its tooltip.
#include <gtest/gtest.h>

#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "notify/unread_tray.hpp"
#include "support/fake_shell.hpp"

namespace zelo::app {
namespace {

using shell::MouseButton;
using shell::MouseButtonState;
using shell::TrayEvent;
using test::FakeShell;

// A hidden, minimized main window, with the call log cleared.
void open_hidden_main(FakeShell& shell) {
    // An ASSERT in a void helper returns only from the helper, so the calling test still goes on
    // after a failed creation.
    ASSERT_TRUE(create_main_window(shell, shell::WindowUrl::app_page("index.html")));
    // The fields are set on the fake window directly, so they leave no entries in the call log;
    // the log is then cleared so that a test sees only the calls its handler makes.
    shell.window("main")->visible = false;
    shell.window("main")->minimized = true;
    shell.calls.clear();
}

TEST(Tray, TheIconHasItsIdTooltipMenuAndTheDefaultWindowIcon) {
    auto context = test::minimal_context();
    // A 2 by 1 RGBA image needs 2 × 1 × 4 = 8 bytes, and the test expects those bytes to reach the
    // tray icon unchanged.
    context.default_window_icon = shell::RgbaImage{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    FakeShell shell(std::move(context));
    ASSERT_TRUE(create_tray(shell));

    ASSERT_EQ(shell.trays.count("zelo-tray"), 1u);
    const auto& tray = shell.trays.at("zelo-tray").description;
    EXPECT_EQ(tray.tooltip, "Zelo");
    ASSERT_EQ(tray.menu.size(), 2u);
    EXPECT_EQ(tray.menu[0].id, "open");
    EXPECT_EQ(tray.menu[0].text, "Open Zelo");
    EXPECT_EQ(tray.menu[1].id, "quit");
    EXPECT_EQ(tray.menu[1].text, "Quit Zelo");
    EXPECT_TRUE(tray.menu[0].enabled && tray.menu[1].enabled);
    // The menu opens only on a right click, which leaves the left click to on_event.
    EXPECT_EQ(tray.menu_trigger, shell::MenuTrigger::RightClickOnly);
    ASSERT_TRUE(tray.icon);
    EXPECT_EQ(tray.icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Tray, WithoutADefaultIconNoImageIsSetAndAFailureIsReturned) {
    FakeShell shell;
    // The default fake shell has no window icon: the tray is still created, only without an image.
    ASSERT_TRUE(create_tray(shell));
    EXPECT_FALSE(shell.trays.at("zelo-tray").description.icon);

    FakeShell failing;
    // Naming an operation in failing_operations makes it fail with the text "<operation> failed".
    failing.failing_operations = {"build_tray"};
    auto result = create_tray(failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "build_tray failed");
}

TEST(Tray, MenuItemsOpenTheMainWindowOrQuit) {
    FakeShell shell;
    ASSERT_TRUE(create_tray(shell));
    open_hidden_main(shell);
    const auto& on_menu = shell.trays.at("zelo-tray").description.on_menu;

    // "open" must show, unminimize and focus the window in exactly this order, and it must not set
    // an exit code.
    on_menu("open");
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show main#1", "unminimize main#1", "focus main#1"}));
    EXPECT_FALSE(shell.exit_code);

    shell.calls.clear();
    // Unknown ids and the empty id fall through with no call.
    on_menu("other");
    on_menu("");
    EXPECT_TRUE(shell.calls.empty());

    on_menu("quit");
    EXPECT_EQ(shell.exit_code, 0);
}

TEST(Tray, OnlyALeftButtonReleaseShowsTheMainWindow) {
    struct Case {
        const char* name;
        TrayEvent event;
        bool shows;
    };
    const Case cases[] = {
        {"left up", {TrayEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up}, true},
        {"left down", {TrayEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down}, false},
        {"right up", {TrayEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up}, false},
        {"middle up", {TrayEvent::Kind::Click, MouseButton::Middle, MouseButtonState::Up}, false},
        {"double click", {TrayEvent::Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up}, false},
        {"enter", {TrayEvent::Kind::Enter, MouseButton::Left, MouseButtonState::Up}, false},
        {"move", {TrayEvent::Kind::Move, MouseButton::Left, MouseButtonState::Up}, false},
        {"leave", {TrayEvent::Kind::Leave, MouseButton::Left, MouseButtonState::Up}, false},
    };
    // Each case uses a fresh shell and window, so one case's state cannot carry into the next;
    // only a left-button release of a plain click shows the window.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell shell;
        ASSERT_TRUE(create_tray(shell));
        open_hidden_main(shell);
        shell.trays.at("zelo-tray").description.on_event(c.event);
        EXPECT_EQ(shell.window("main")->visible, c.shows);
        EXPECT_EQ(shell.window("main")->focused, c.shows);
        EXPECT_EQ(shell.window("main")->minimized, !c.shows);
    }
}

// Neither the click nor the "open" item creates a main window when there is none.
TEST(Tray, AClickWithoutAMainWindowCreatesNone) {
    FakeShell shell;
    ASSERT_TRUE(create_tray(shell));
    shell.calls.clear();
    const auto& tray = shell.trays.at("zelo-tray").description;
    tray.on_event({TrayEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
    tray.on_menu("open");
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_TRUE(shell.windows().empty());
}

// A count of 0 gives the bare product name; any other count adds a middle dot, the count with no
// digit grouping and " unread".
TEST(UnreadTray, TheTooltipNamesTheCount) {
    struct Case {
        std::size_t count;
        const char* text;
    };
    const Case cases[] = {
        {0, "Zelo"},
        {1, "Zelo \u00b7 1 unread"},
        {2, "Zelo \u00b7 2 unread"},
        {30, "Zelo \u00b7 30 unread"},
        {12345, "Zelo \u00b7 12345 unread"},
    };
    FakeShell shell;
    ASSERT_TRUE(create_tray(shell));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(notify::unread_tooltip_text(kProductName, c.count), c.text);
        notify::show_unread_in_tray(shell, kUnreadTray, c.count);
        EXPECT_EQ(shell.trays.at("zelo-tray").tooltip, c.text);
    }
    // Set on every call, also when the text did not change.
    shell.calls.clear();
    // Two identical calls still log two calls, since the last text is not remembered.
    notify::show_unread_in_tray(shell, kUnreadTray, 30);
    notify::show_unread_in_tray(shell, kUnreadTray, 30);
    EXPECT_EQ(shell.calls.size(), 2u);
}

// With no tray icon nothing is called, and a refused tooltip change leaves the old tooltip in
// place with nothing reported.
TEST(UnreadTray, NoIconOrARefusedChangeIsIgnored) {
    FakeShell without;
    notify::show_unread_in_tray(without, kUnreadTray, 3);
    EXPECT_TRUE(without.calls.empty());

    FakeShell refusing;
    ASSERT_TRUE(create_tray(refusing));
    refusing.failing_operations = {"set_tray_tooltip"};
    notify::show_unread_in_tray(refusing, kUnreadTray, 3);
    EXPECT_EQ(refusing.trays.at("zelo-tray").tooltip, "Zelo");
}

}  // namespace
}  // namespace zelo::app
