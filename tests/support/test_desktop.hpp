// Whether a GUI test can reach the private desktop it runs in (tests/gui/session.sh), and what it does when
// it cannot: under CI it fails, since a green run without the web engine proves nothing; elsewhere it skips
// and says how to run it. Header-only, for the test programs' own GoogleTest. Any thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace zelo::test {

enum class DesktopNeed {
    // An X display: windows, the web engine, the tray.
    Display,
    // The session's own D-Bus bus with its unlocked keyring.
    Session,
};

// The command that runs the GUI tests, from the source folder.
inline constexpr std::string_view kTestDesktopCommand =
    "bash tests/gui/session.sh -- ctest --test-dir build/ci -R gui";

// CI says so in CI ("true", "1", ...; "false" and "0" mean no); tools/test.sh, which CI runs, sets
// ZELO_REQUIRE_TEST_DESKTOP=1 as well.
inline bool test_desktop_required() {
    for (const char* name : {"CI", "ZELO_REQUIRE_TEST_DESKTOP"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0' && std::string_view(value) != "false" &&
            std::string_view(value) != "0") {
            return true;
        }
    }
    return false;
}

// What this process lacks of the test desktop, or nothing.
inline std::optional<std::string> missing_from_test_desktop(DesktopNeed need) {
    switch (need) {
        case DesktopNeed::Display:
            if (std::getenv("DISPLAY") == nullptr) {
                return "needs a display and DISPLAY is not set";
            }
            break;
        case DesktopNeed::Session:
            if (std::getenv("ZELO_GUI_SESSION") == nullptr) {
                return "needs the test desktop's keyring and ZELO_GUI_SESSION is not set";
            }
            break;
    }
    return std::nullopt;
}

}  // namespace zelo::test

// Ends the current test (from SetUp or a test body) when the desktop part it needs is missing: a failure
// under CI, a skip elsewhere. A macro because only GoogleTest's own macros can end the calling function.
#define ZELO_REQUIRE_TEST_DESKTOP(need)                                                                      \
    do {                                                                                                     \
        if (const auto zelo_missing =                                                                        \
                ::zelo::test::missing_from_test_desktop(::zelo::test::DesktopNeed::need)) {                  \
            if (::zelo::test::test_desktop_required()) {                                                     \
                GTEST_FAIL() << *zelo_missing << "; under CI every GUI test runs inside the test desktop: "  \
                             << ::zelo::test::kTestDesktopCommand;                                           \
            }                                                                                                \
            GTEST_SKIP() << *zelo_missing << "; run the GUI tests inside the test desktop, from the source " \
                         << "folder: " << ::zelo::test::kTestDesktopCommand;                                 \
        }                                                                                                    \
    } while (false)
