// Start-up's failure paths end the process with 101 and their message; a good start runs the shell it built.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "app/startup.hpp"
#include "base/named_thread.hpp"
#include "support/fake_shell.hpp"

namespace zelo::app {
namespace {

// A builder whose build succeeds or fails as told; its app's run() reports the services it was given and ends
// the (death-test child) process with 0.
class RecordingBuilder : public shell::ShellBuilder {
  public:
    // An empty failure makes build() succeed; any text makes it return that text as a ShellError.
    explicit RecordingBuilder(std::optional<std::string> failure) : m_failure(std::move(failure)) {}
    // Each name is appended with a trailing comma, so the recorded string keeps registration order
    // and ends in a comma, as the good-start test expects.
    void add_service(shell::ServiceRegistration service) override { m_names += service.name + ","; }
    // The handler and the hook are dropped: these tests never run them.
    void set_command_handler(shell::CommandHandler) override {}
    void set_setup_hook(shell::SetupHook) override {}

    // The failure is checked before anything is built; on success the app takes a copy of the
    // names as they stand at build time.
    Expected<std::unique_ptr<shell::ShellApp>, shell::ShellError> build(shell::AppContext) override {
        if (m_failure) {
            return make_unexpected(shell::ShellError{*m_failure});
        }
        struct App : shell::ShellApp {
            std::string names;
            test::FakeShell fake;
            shell::Shell& shell() override { return fake; }
            // write sends the line to standard error without stdio buffering, and _Exit ends the
            // child at once without destructors or atexit handlers, so the line is out before the
            // exit code 0 the test expects.
            [[noreturn]] void run() override {
                std::string line = "ran with " + names + "\n";
                (void)!::write(2, line.data(), line.size());
                std::_Exit(0);
            }
        };
        auto app = std::make_unique<App>();
        app->names = m_names;
        return app;
    }

  private:
    std::optional<std::string> m_failure;
    std::string m_names;
};

// Each make_builder call returns a fresh builder with the same failure and ignores its argument
// list; make_pages gives empty embedded pages, and the other members keep their defaults until a
// test replaces them.
StartupParts parts_with(std::optional<std::string> build_failure) {
    StartupParts parts;
    parts.make_builder = [build_failure](std::vector<std::string>) {
        return std::make_unique<RecordingBuilder>(build_failure);
    };
    parts.make_pages = [] { return shell::EmbeddedPages({}, {}, {}); };
    return parts;
}

// Start-up runs a thread of its own; forking a fresh process per death test keeps that safe.
class StartupDeathTest : public testing::Test {
  protected:
    // The flag is set in SetUp so that it is in force before each test's EXPECT_EXIT starts its
    // child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// argv is built as main receives it, with a null entry after the one argument; the name sits in a
// writable array because argv holds non-const char pointers.
int run(StartupParts parts) {
    char program[] = "zelo";
    char* argv[] = {program, nullptr};
    return process_main(1, argv, std::move(parts));
}

// The expected text is a regular expression, and it matches every service name and comma in this
// order.
TEST_F(StartupDeathTest, AGoodStartRunsTheShellWithTheFiveServicesInOrder) {
    EXPECT_EXIT(run(parts_with(std::nullopt)), testing::ExitedWithCode(0),
                "ran with single-instance,deep-link,opener,notification,updater,");
}

// The brackets are escaped because an unescaped [zelo] would be a character class in the regular
// expression.
TEST_F(StartupDeathTest, AFailingContextEndsWith101AndItsLine) {
    auto parts = parts_with(std::nullopt);
    parts.build_context = [](shell::EmbeddedPages, const IconSource&) -> ContextResult {
        return make_unexpected(std::string("broken"));
    };
    EXPECT_EXIT(run(std::move(parts)), testing::ExitedWithCode(101),
                "\\[zelo\\] the generated application context failed during creation");
}

// The icon reader throws, and the test expects context_thread_main to turn the exception into the
// same failed-context exit with 101.
TEST_F(StartupDeathTest, AnExceptionInTheContextBuildIsAFailedContextToo) {
    auto parts = parts_with(std::nullopt);
    parts.build_context = [](shell::EmbeddedPages pages, const IconSource& icon) -> ContextResult {
        IconSource throwing = icon;
        throwing.read = [](std::uint32_t, std::uint32_t) -> Expected<shell::RgbaImage, std::string> {
            throw std::logic_error("programming error");
        };
        return context_thread_main(std::move(pages), throwing);
    };
    EXPECT_EXIT(run(std::move(parts)), testing::ExitedWithCode(101), "failed during creation");
}

TEST_F(StartupDeathTest, AThreadThatCannotStartEndsWith101) {
    auto parts = parts_with(std::nullopt);
    parts.spawn_thread = [](std::string_view, std::size_t,
                            std::function<void()>) -> Expected<void, std::string> {
        return make_unexpected(std::string("Resource temporarily unavailable"));
    };
    EXPECT_EXIT(run(std::move(parts)), testing::ExitedWithCode(101),
                "\\[zelo\\] unable to create thread with 8MiB stack: Resource temporarily unavailable");
}

TEST_F(StartupDeathTest, AFailingBuildEndsWith101AndTheShellsText) {
    EXPECT_EXIT(run(parts_with("cannot open the display")), testing::ExitedWithCode(101),
                "\\[zelo\\] error while running Zelo: cannot open the display");
}

// This test runs in the test process itself: the name comes from pthread_getname_np and the real
// stack size from the thread's own attributes, and the size is only checked as at least the
// request because the system may round it up.
TEST(Startup, TheStartupThreadHasItsNameAndAnEightMebibyteStack) {
    std::string name;
    std::size_t stack = 0;
    auto done = run_on_named_thread(kStartupThreadName, kStartupThreadStack, [&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(name, "zelo-context");
    EXPECT_GE(stack, kStartupThreadStack);
}

}  // namespace
}  // namespace zelo::app
