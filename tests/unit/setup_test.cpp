// The setup routine on the fake shell: the order of its steps, what it restores, and its branches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "account/session.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "app/product.hpp"
#include "app/setup.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_folder.hpp"

namespace zelo::app {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedVariable {
  public:
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // need not stay valid once the environment changes. A null value unsets the variable instead
    // of setting it to empty text.
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was unset before the test is unset again here, even if the test set it to an
    // empty string.
    ~ScopedVariable() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }

  private:
    std::string m_name;
    // Empty means the variable was unset, while an empty string means it was set to empty. The two
    // stay distinct so that each is restored as it was.
    std::optional<std::string> m_old;
};

// Each test gets a new temporary folder and a fake shell whose application data and temporary
// paths both lie inside it.
class SetupTest : public ::testing::Test {
  protected:
    // The temporary folder comes first because both shell paths are built from it. Neither folder
    // is created here; tests that need one create it themselves.
    void SetUp() override {
        m_temp = std::make_unique<test::TempFolder>();
        m_folder = m_temp->path();
        auto context = test::minimal_context();
        context.config = make_product_config();
        m_shell = std::make_unique<FakeShell>(std::move(context));
        m_shell->app_data = m_folder / "config" / "app.zeloai.zelo";
        m_shell->temp = m_folder / "tmp";
    }
    // Only the folder is dropped here. The shell stays until the next SetUp replaces it.
    void TearDown() override { m_temp.reset(); }
    // A fresh shell and folder, for tests that loop over cases.
    void reset() {
        // m_no_update is not rebuilt by this, so ZELO_NO_UPDATE stays unset across loop cases
        // unless a case sets it itself.
        TearDown();
        SetUp();
    }

    FakeShell& shell() { return *m_shell; }
    void store_secret(const std::string& text) {
        // The key is a service and user pair. The first-start test checks that the state's
        // credential names the same pair.
        shell().store.secrets[{"Zelo for Windows", "session"}] = text;
    }
    void write_settings_at(const fs::path& path, const std::string& bytes) {
        test::write_file_bytes(path, bytes);
    }
    // The calls setup made, without the ones that only look at windows.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const auto& call : m_shell->calls) {
            if (call.rfind("add_handler", 0) != 0) {
                out.push_back(call);
            }
        }
        return out;
    }
    // This only checks whether a task of that name was spawned at all. It says nothing of order or
    // count.
    bool spawned(const std::string& name) const {
        return std::any_of(m_shell->tasks.begin(), m_shell->tasks.end(),
                           [&](const test::FakeTask& task) { return task.name == name; });
    }

    std::unique_ptr<test::TempFolder> m_temp;
    fs::path m_folder;
    // A fixture member, so it is built before SetUp and restored after TearDown. The update task
    // then depends on the executable path, not on the environment of the machine running the
    // tests.
    ScopedVariable m_no_update{"ZELO_NO_UPDATE", nullptr};

  private:
    std::unique_ptr<FakeShell> m_shell;
};

// This is the session the restore test stores and expects to read back unchanged.
const account::Session kSession{"uid-1", "ada@example.com", "id-token", "refresh-token", 1};

// This is a first start with no stored secret and no launch links. Without a session, the main
// window is the last step and nothing is written to stderr.
TEST_F(SetupTest, AFirstStartRunsEveryStepInOrderAndOpensTheSignInWindowSilently) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_app(shell()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(steps(), (std::vector<std::string>{
                           "app_data_folder",
                           "store read Zelo for Windows/session",
                           "register_url_scheme zeloai",
                           "register_url_scheme " + redirect_scheme(),
                           "listen deep-link://new-url",
                           "build_tray zelo-tray",
                           "spawn zelo-poller",
                           "executable_path",
                           "spawn zelo-update",
                           "current_launch_urls",
                           "build main",
                           "show main#1",
                           "unminimize main#1",
                           "focus main#1",
                       }));

    // Every field of the registered state starts empty or zero when there is no session and no
    // settings file.
    auto* state = lookup_managed_state(shell());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->settings_path, shell().app_data / "settings.json");
    EXPECT_EQ(state->credential.service, "Zelo for Windows");
    EXPECT_EQ(state->credential.user, "session");
    ASSERT_NE(state->client, nullptr);
    EXPECT_EQ(account::current_session(*state), std::nullopt);
    EXPECT_EQ(state->last_page.get(), std::nullopt);
    EXPECT_FALSE(state->pending_google_sign_in.get().has_value());
    EXPECT_FALSE(state->current_page.get().has_value());
    auto notifications = state->notifications.get();
    EXPECT_FALSE(notifications.owner.has_value());
    EXPECT_TRUE(notifications.seen.empty());
    EXPECT_EQ(notifications.since, 0);
    EXPECT_EQ(notifications.unread, 0u);
    // Setup creates no folder: the settings file's writer does.
    EXPECT_FALSE(fs::exists(shell().app_data));
}

// The session is stored in the format the session writer produces, so the reader must give back an
// equal value.
TEST_F(SetupTest, ARestoredSessionStartsTheRoutingTaskInsteadOfOpeningAWindow) {
    // Long expired: refreshing it is the dashboard's business, not setup's.
    store_secret(account::write_stored_session(kSession));
    shell().launch_urls = {"zeloai://agents/7"};
    ASSERT_TRUE(setup_app(shell()));

    EXPECT_TRUE(spawned("zelo-startup"));
    EXPECT_EQ(shell().window("main"), nullptr);
    EXPECT_EQ(account::current_session(app_state(shell())), kSession);
    // The routing task is spawned last, after the poller and update tasks.
    EXPECT_EQ(shell().tasks.back().name, "zelo-startup");
}

TEST_F(SetupTest, AStoredTextTheReaderRefusesGivesNoSessionAndNoMessage) {
    // Each text is one the session reader refuses, from empty text to incomplete or partial JSON.
    // None may print anything, and each falls back to the sign-in window.
    for (const char* text : {"", "{", "{\"uid\":\"u\"}", "null", "\xff\xfe"}) {
        SCOPED_TRACE(text);
        // Resetting gives each case a new shell, so a window from the previous case cannot satisfy
        // the window check.
        reset();
        store_secret(text);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(setup_app(shell()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(spawned("zelo-startup"));
        EXPECT_NE(shell().window("main"), nullptr);
        EXPECT_EQ(account::current_session(app_state(shell())), std::nullopt);
    }
}

// A store that fails is treated like a store with no secret: there is no session, the main window
// opens, and nothing is printed.
TEST_F(SetupTest, AStoreThatFailsGivesNoSessionAndNoMessage) {
    shell().store.failure =
        shell::CredentialError{shell::CredentialError::Kind::StoreFailed, "no secret service"};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_app(shell()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(shell().window("main"), nullptr);
}

// The last page is read from settings.json inside the application data folder.
TEST_F(SetupTest, TheLastPageComesFromTheSettingsFile) {
    write_settings_at(shell().app_data / "settings.json",
                      "{\n  \"last_page\": \"http://127.0.0.1:27820/agents/7?tab=log\"\n}");
    ASSERT_TRUE(setup_app(shell()));
    EXPECT_EQ(app_state(shell()).last_page.get(), "http://127.0.0.1:27820/agents/7?tab=log");
}

// An earlier version made the settings folder with the umask's mode; the pages it names are the user's alone.
TEST_F(SetupTest, AnExistingSettingsFolderBecomesTheOwnersOnlyAndTheTemporaryFolderIsLeftAlone) {
    fs::create_directories(shell().app_data);
    // Mode 0755 is set here. Setup must narrow it to 0700 (owner_all).
    fs::permissions(shell().app_data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(setup_app(shell()));
    EXPECT_EQ(fs::status(shell().app_data).permissions(), fs::perms::owner_all);

    reset();
    // Here the application data folder is unavailable and the temporary folder is used instead.
    // Setup leaves its mode 0777 (all) as it found it.
    shell().failing_operations = {"app_data_folder"};
    fs::create_directories(shell().temp);
    fs::permissions(shell().temp, fs::perms::all);
    ASSERT_TRUE(setup_app(shell()));
    EXPECT_EQ(fs::status(shell().temp).permissions(), fs::perms::all);
}

// If the application data folder cannot be found, both the settings path and the last page come
// from the temporary folder.
TEST_F(SetupTest, WithoutAnApplicationDataFolderTheSettingsLiveInTheTemporaryFolder) {
    shell().failing_operations = {"app_data_folder"};
    write_settings_at(shell().temp / "settings.json", "{\"last_page\":\"http://127.0.0.1:27820/x\"}");
    ASSERT_TRUE(setup_app(shell()));
    EXPECT_EQ(app_state(shell()).settings_path, shell().temp / "settings.json");
    EXPECT_EQ(app_state(shell()).last_page.get(), "http://127.0.0.1:27820/x");
}

TEST_F(SetupTest, AnUnreadableSettingsFileGivesNoLastPageAndNoMessage) {
    // The length 18 keeps the trailing NUL: {"last_page":"a"} is 17 characters. The other cases
    // are an invalid byte inside the string, a truncated object and a duplicated key.
    const std::string cases[] = {
        std::string("{\"last_page\":\"http://127.0.0.1:27820/\xff\"}"),
        std::string("{\"last_page\":\"a\"}\0", 18),
        "{\"last_page\":",
        "{\"last_page\":\"a\",\"last_page\":\"b\"}",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        reset();
        write_settings_at(shell().app_data / "settings.json", bytes);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(setup_app(shell()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(app_state(shell()).last_page.get(), std::nullopt);
    }
}

// The update task is spawned only when ZELO_NO_UPDATE is unset and the executable is not in a
// packaged install. An empty value still counts as set. A folder named windowsapps, with backslash
// separators, counts as packaged. A folder whose name only begins with WindowsApps does not. If
// the executable path cannot be read, the update task is still spawned.
TEST_F(SetupTest, TheUpdateTaskStartsOnlyWithoutTheVariableAndOutsideAPackagedInstall) {
    struct Case {
        const char* name;
        const char* variable;  // nullptr: not set
        const char* executable;
        bool fails;
        bool update;
    };
    const Case cases[] = {
        {"plain install", nullptr, "/opt/zelo/zelo", false, true},
        {"variable set empty", "", "/opt/zelo/zelo", false, false},
        {"variable set", "1", "/opt/zelo/zelo", false, false},
        {"packaged", nullptr, "C:\\Program Files\\windowsapps\\Zelo\\zelo.exe", false, false},
        {"only begins with the name", nullptr, "/opt/WindowsAppsX/zelo", false, true},
        {"unreadable path", nullptr, "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // This is declared inside the loop, so each case's value is undone at the end of that
        // case. The variable then returns to the unset state m_no_update gave it.
        ScopedVariable variable("ZELO_NO_UPDATE", c.variable);
        shell().executable = c.executable;
        if (c.fails) {
            shell().failing_operations = {"executable_path"};
        }
        ASSERT_TRUE(setup_app(shell()));
        // The poller is spawned in every case, whatever the update decision.
        EXPECT_TRUE(spawned("zelo-poller"));
        EXPECT_EQ(spawned("zelo-update"), c.update);
    }
}

TEST_F(SetupTest, AFailingSchemeStopsTheRegistrationWithOneLineAndSetupGoesOn) {
    // The second scheme fails. The first stays registered, one line goes to stderr, and the tray
    // and window are still built.
    shell().failing_operations = {"register_url_scheme " + redirect_scheme()};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_app(shell()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zelo] deep links not registered: cannot register " + redirect_scheme() + "\n");
    EXPECT_EQ(shell().registered_schemes, (std::vector<std::string>{"zeloai"}));
    EXPECT_NE(shell().find_tray("zelo-tray"), std::nullopt);
    EXPECT_NE(shell().window("main"), nullptr);

    reset();
    // Here the first scheme fails, so registration stops before the second scheme and none is
    // registered.
    shell().failing_operations = {"register_url_scheme zeloai"};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_app(shell()));
    // This call only ends the capture; the text is not checked in this case.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(shell().registered_schemes.empty());
}

TEST_F(SetupTest, WithoutADeepLinkSectionNoSchemeIsRegistered) {
    // This shell lacks the deep-link section of the product settings, so it is built separately
    // from the fixture's shell.
    auto context = test::minimal_context();
    context.config = make_product_config();
    context.config.service_settings.erase("deep-link");
    FakeShell bare(std::move(context));
    bare.app_data = m_folder / "config";
    ASSERT_TRUE(setup_app(bare));
    EXPECT_TRUE(bare.registered_schemes.empty());
}

// The tray step's error is returned as setup's error. No task is spawned and no window is opened,
// but the state registered before the tray step stays registered.
TEST_F(SetupTest, ATrayThatCannotBeMadeFailsSetupBeforeTheTasks) {
    shell().failing_operations = {"build_tray"};
    auto result = setup_app(shell());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "build_tray failed");
    EXPECT_TRUE(shell().tasks.empty());
    EXPECT_EQ(shell().window("main"), nullptr);
    // The state was registered before the tray step.
    EXPECT_NE(lookup_managed_state(shell()), nullptr);
}

// A failing launch-link query behaves like an empty list: the sign-in window opens and nothing is
// printed.
TEST_F(SetupTest, ALaunchUrlErrorGivesAnEmptyList) {
    shell().failing_operations = {"current_launch_urls"};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_app(shell()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(shell().window("main"), nullptr);
}

// Registration keeps the first state. A second call neither replaces it nor copies over it.
TEST(AppState, ASecondRegistrationLeavesTheFirstStateInPlace) {
    FakeShell shell;
    EXPECT_EQ(lookup_managed_state(shell), nullptr);
    auto first = std::make_shared<AppState>();
    first->settings_path = "/first/settings.json";
    register_app_state(shell, first);
    auto second = std::make_shared<AppState>();
    second->settings_path = "/second/settings.json";
    register_app_state(shell, second);
    EXPECT_EQ(&app_state(shell), first.get());
    EXPECT_EQ(app_state(shell).settings_path, "/first/settings.json");
    // The account operations reach the same state, not a copy or the second one.
    EXPECT_EQ(&account::account_state(shell), static_cast<account::AccountState*>(first.get()));
}

TEST(AppStateDeathTest, UsingTheStateBeforeRegistrationStopsNamingTheType) {
    // The threadsafe style runs the statement in a freshly started child process. Reading the
    // state before any registration ends it with exit code 101 and stderr naming AppState.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeShell shell;
    EXPECT_EXIT((void)app_state(shell), testing::ExitedWithCode(101), "AppState");
}

// Without a session the sign-in window comes first, then the launch links are routed on this thread.
TEST_F(SetupTest, LaunchLinksWithoutASessionAreRoutedAfterTheSignInWindowOpens) {
    shell().launch_urls = {"zeloai://c/5", "zeloai://agents/42?x=1"};
    ASSERT_TRUE(setup_app(shell()));

    const auto all = steps();
    // This guards the end() - 7 below, which needs at least seven steps.
    ASSERT_GE(all.size(), 7U);
    // The last seven steps are the four main-window steps, then a page window built and focused,
    // then the link task.
    const std::vector<std::string> tail(all.end() - 7, all.end());
    EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 4),
              (std::vector<std::string>{"build main", "show main#1", "unminimize main#1", "focus main#1"}));
    EXPECT_TRUE(tail[4].starts_with("build page-")) << tail[4];
    EXPECT_TRUE(tail[5].starts_with("focus page-")) << tail[5];
    EXPECT_EQ(tail[6], "spawn zelo-link");

    // A launch list with a text that is no URL is not the registry's: none of it is acted on.
    reset();
    shell().launch_urls = {"zeloai://c/5", "not a url"};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_app(shell()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The only window is the main one, so no page was opened for either link.
    EXPECT_EQ(shell().windows().size(), 1U);
}

// A second start hands its link over; the listener setup subscribed routes it.
TEST_F(SetupTest, ALinkFromASecondStartIsRouted) {
    ASSERT_TRUE(setup_app(shell()));
    const auto tasks_before = shell().tasks.size();

    // The first argument is the executable and the second is the link. A known link adds exactly
    // one task, zelo-link.
    shell().accept_launch_arguments({"/usr/lib/zelo/zelo", "zeloai://agents/42?x=1"});
    ASSERT_EQ(shell().tasks.size(), tasks_before + 1);
    EXPECT_EQ(shell().tasks.back().name, "zelo-link");

    testing::internal::CaptureStderr();
    // A link with no known destination spawns nothing and logs one ignored-link line.
    shell().accept_launch_arguments({"/usr/lib/zelo/zelo", "zeloai://app/nowhere"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zelo] ignored link: zeloai://app/nowhere\n");
}

}  // namespace
}  // namespace zelo::app
