// The update task on the fake shell, with a scripted updater: what each cycle's outcome shows and writes, the
// order of announcing, installing and restarting, and the waits between cycles.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_shell.hpp"
#include "update/update_task.hpp"

namespace zelo::update {
namespace {

using namespace std::chrono_literals;

// What a scripted updater answers, and what it was asked.
struct Script {
    // When set, the builder made by setup_for returns this text as its error instead of an
    // updater.
    std::optional<std::string> build_error;
    // By default the check succeeds with no update on offer.
    Expected<std::optional<AvailableUpdate>, std::string> check = std::optional<AvailableUpdate>{};
    // By default the install succeeds.
    Expected<void, std::string> install = {};
    // Incremented on every build attempt, failed ones included. This lets a test see when and how
    // often a new updater is built.
    int builds = 0;
    std::vector<std::string> asked;  // "check", "install 0.4.0"
};

// Answers from the Script it refers to and logs each request there in call order. The Script must
// outlive it, because it holds a reference and not a copy.
class ScriptedUpdater final : public Updater {
  public:
    explicit ScriptedUpdater(Script& script) : m_script(script) {}

    Expected<std::optional<AvailableUpdate>, std::string> check_for_update() override {
        m_script.asked.push_back("check");
        return m_script.check;
    }
    Expected<void, std::string> download_and_install(const AvailableUpdate& update) override {
        m_script.asked.push_back("install " + update.version);
        return m_script.install;
    }

  private:
    Script& m_script;
};

// The package URL points at a loopback port, but nothing fetches it here, because ScriptedUpdater
// answers the install from the Script.
AvailableUpdate update_to(std::string version) {
    AvailableUpdate update;
    update.version = std::move(version);
    update.current_version = "0.3.0";
    update.platform = "linux-x86_64";
    // The signature text is never decoded here; it only fills the field.
    update.package = {"http://127.0.0.1:1/desktop/packages/zelo", "c2lnbmF0dXJl"};
    return update;
}

// build_updater captures the script by reference, so the Script must outlive the returned setup
// and every updater it builds. The running version 0.3.0 matches update_to's current_version. An
// empty sleep suits run_update_cycle, which these cases call without waiting.
UpdateTaskSetup setup_for(Script& script, UpdateSleep sleep = {}) {
    UpdateTaskSetup setup;
    setup.build_updater = [&script]() -> Expected<std::unique_ptr<Updater>, std::string> {
        ++script.builds;
        if (script.build_error) {
            return make_unexpected(*script.build_error);
        }
        return std::make_unique<ScriptedUpdater>(script);
    };
    setup.running_version = "0.3.0";
    setup.sleep = std::move(sleep);
    return setup;
}

// The first argument is the offered version and the second the running one. The body names them in
// that order.
TEST(UpdateToast, BodyNamesTheNewVersionThenTheRunningOne) {
    EXPECT_EQ(update_toast_body("0.4.0", "0.3.0"),
              "Zelo 0.4.0 is ready (you have 0.3.0). It installs in the background and reopens.");
    // A blank inside the first version is text, not a place for the second.
    EXPECT_EQ(update_toast_body("{}", "0.3.0"),
              "Zelo {} is ready (you have 0.3.0). It installs in the background and reopens.");
}

// One cycle's scripted answers, with its expected traces: what the updater was asked, the shell
// calls in order, and the exact stderr text.
struct CycleCase {
    const char* name;
    std::optional<std::string> build_error;
    Expected<std::optional<AvailableUpdate>, std::string> check;
    Expected<void, std::string> install;
    bool toast_fails;
    std::vector<std::string> asked;
    std::vector<std::string> shell_calls;  // toasts, installs and restarts, in order
    std::string stderr_text;
};

TEST(UpdateCycle, EachOutcomeShowsWritesAndRestartsAsItShould) {
    const std::string body =
        "Zelo 0.4.0 is ready (you have 0.3.0). It installs in the background and reopens.";
    // A build failure stops before any check. A failed check writes one line and shows nothing. An
    // offered update is toasted before installing, and a restart follows only a successful
    // install. A refused toast still lets the install and restart go ahead without writing
    // anything.
    const std::vector<CycleCase> cases = {
        {"updater cannot be built",
         "no update endpoint is configured",
         std::optional<AvailableUpdate>{},
         {},
         false,
         {},
         {},
         "[zelo] updater unavailable: no update endpoint is configured\n"},
        {"check fails",
         std::nullopt,
         make_unexpected(std::string("connection failed: refused")),
         {},
         false,
         {"check"},
         {},
         "[zelo] update check failed: connection failed: refused\n"},
        {"no update", std::nullopt, std::optional<AvailableUpdate>{}, {}, false, {"check"}, {}, ""},
        {"update installs",
         std::nullopt,
         std::optional{update_to("0.4.0")},
         {},
         false,
         {"check", "install 0.4.0"},
         {"toast Zelo update", "restart"},
         ""},
        {"install fails",
         std::nullopt,
         std::optional{update_to("0.4.0")},
         make_unexpected(std::string("the package's signature does not match its content")),
         false,
         {"check", "install 0.4.0"},
         {"toast Zelo update"},
         "[zelo] update install failed: the package's signature does not match its content\n"},
        {"toast refused",
         std::nullopt,
         std::optional{update_to("0.4.0")},
         {},
         true,
         {"check", "install 0.4.0"},
         {"toast Zelo update", "restart"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh shell and script per case, so no calls or counts carry over between cases.
        test::FakeShell shell;
        if (c.toast_fails) {
            shell.failing_operations.push_back("show_toast");
        }
        Script script;
        script.build_error = c.build_error;
        script.check = c.check;
        script.install = c.install;

        // Stderr is captured around exactly one cycle, so each case's diagnostic lines are
        // compared whole. The text is empty when nothing fails.
        testing::internal::CaptureStderr();
        run_update_cycle(shell, setup_for(script));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);

        EXPECT_EQ(script.asked, c.asked);
        EXPECT_EQ(shell.calls, c.shell_calls);
        // The toast's title and body are checked only when a toast was expected and the shell was
        // not made to refuse it.
        if (!c.toast_fails && !c.shell_calls.empty()) {
            ASSERT_EQ(shell.toasts.size(), 1u);
            EXPECT_EQ(shell.toasts[0].title, "Zelo update");
            EXPECT_EQ(shell.toasts[0].body, body);
        }
    }
}

// The sleep records each wait and the build count at that moment. It returns false on the fourth
// call, so the loop makes the first wait and runs three cycles, each followed by a wait. 21600
// seconds is six hours. Build counts 0, 1, 2, 3 show that each cycle builds its own updater, after
// the wait before it.
TEST(UpdateLoop, WaitsTwentySecondsThenSixHoursAfterEveryCycleWithAFreshUpdater) {
    test::FakeShell shell;
    Script script;
    script.check = std::optional{update_to("0.4.0")};
    script.install = make_unexpected(std::string("Download request failed with status: 404"));

    std::vector<std::chrono::seconds> waits;
    std::vector<int> builds_before_wait;
    auto sleep = [&](std::chrono::seconds wait) {
        waits.push_back(wait);
        builds_before_wait.push_back(script.builds);
        return waits.size() < 4;  // the first wait and three cycles
    };
    testing::internal::CaptureStderr();
    update_loop(shell, setup_for(script, sleep));
    const auto written = testing::internal::GetCapturedStderr();

    // The first wait is 20 seconds; every later one is 21600 seconds.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{20s, 21600s, 21600s, 21600s}));
    EXPECT_EQ(builds_before_wait, (std::vector<int>{0, 1, 2, 3}));
    // Nothing is remembered between cycles: a failed update is announced again at the next one.
    EXPECT_EQ(shell.toasts.size(), 3u);
    const std::string line = "[zelo] update install failed: Download request failed with status: 404\n";
    // Each of the three cycles fails at install and writes the same line, so the captured text is
    // that line three times.
    EXPECT_EQ(written, line + line + line);
}

// The sleep returns false at its first call, so the loop ends before any updater is built or any
// check is made.
TEST(UpdateLoop, StoppedDuringTheFirstWaitChecksNothing) {
    test::FakeShell shell;
    Script script;
    update_loop(shell, setup_for(script, [](std::chrono::seconds) { return false; }));
    EXPECT_EQ(script.builds, 0);
}

}  // namespace
}  // namespace zelo::update
