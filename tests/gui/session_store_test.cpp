// The session kept in the real secret store (gnome-keyring in the test session, through the backend): what
// the program saves is what `secret-tool` reads back and what the next start restores; signing out deletes
// it; a locked keyring fails every call at once and never asks for its password.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>

#include "account/session.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/child_process.hpp"
#include "support/keyring_lock.hpp"
#include "support/test_desktop.hpp"
#include "support/x11_probe.hpp"

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

const account::Session kSession{"uid-\"7\"", "zo\u00eb@example.com", "eyJ\\id.token", "refresh\ttoken",
                                1893456000};

class SessionStore : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (missing_from_test_desktop(DesktopNeed::Session)) {
            return;
        }
        shell::AppContext context{{}, shell::EmbeddedPages({}, {}, {}), std::nullopt, {}, {}};
        context.config.product_name = "Zelo";
        context.config.identifier = "app.zeloai.zelo.test";
        auto builder = gtk::make_gtk_shell_builder({"session_store_test"});
        auto app = builder->build(std::move(context));
        ASSERT_TRUE(app) << app.error().text();
        s_app = std::move(*app).release();
    }

    void SetUp() override {
        ZELO_REQUIRE_TEST_DESKTOP(Session);
        ASSERT_NE(s_app, nullptr) << "the shared shell was not built";
        m_state.credential = {"Zelo for Windows", "session"};
        m_state.credential_store = &s_app->shell().credential_store();
        clear();
    }
    void TearDown() override {
        if (s_app != nullptr) {
            clear();
        }
    }

    // What `secret-tool lookup` prints for the program's entry; nullopt when it finds nothing.
    static std::optional<std::string> lookup() {
        auto result = run_command({"secret-tool", "lookup", "service", "Zelo for Windows", "user", "session"},
                                  current_environment(), 20s);
        EXPECT_TRUE(result);
        if (!result || result->exit_code != 0) {
            return std::nullopt;
        }
        return result->stdout_text;
    }
    static void clear() {
        (void)run_command({"secret-tool", "clear", "service", "Zelo for Windows", "user", "session"},
                          current_environment(), 20s);
    }
    std::optional<account::Session> restore() {
        return account::restore_session(s_app->shell().credential_store(), m_state.credential);
    }

    app::AppState m_state;
    static inline shell::ShellApp* s_app = nullptr;
};

TEST_F(SessionStore, ASavedSessionIsWhatSecretToolReadsAndWhatTheNextStartRestores) {
    testing::internal::CaptureStderr();
    account::save_session(m_state, kSession);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(lookup(), account::write_stored_session(kSession));
    EXPECT_EQ(restore(), kSession);

    // A new session replaces the stored one.
    auto renewed = kSession;
    renewed.id_token = "renewed";
    renewed.expires_at = 0;
    account::save_session(m_state, renewed);
    EXPECT_EQ(lookup(), account::write_stored_session(renewed));
    EXPECT_EQ(restore(), renewed);
}

TEST_F(SessionStore, SigningOutDeletesTheSecretAndSaysNothing) {
    account::save_session(m_state, kSession);
    ASSERT_TRUE(lookup());

    testing::internal::CaptureStderr();
    account::save_session(m_state, std::nullopt);
    // Nothing stored any more: a second sign-out is as quiet as the first.
    account::save_session(m_state, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lookup(), std::nullopt);
    EXPECT_EQ(restore(), std::nullopt);
    EXPECT_EQ(account::current_session(m_state), std::nullopt);
}

TEST_F(SessionStore, ATooLongSessionStaysInMemoryAndTheStoreKeepsThePreviousOne) {
    account::save_session(m_state, kSession);
    auto huge = kSession;
    huge.id_token = std::string(2000, 'x');

    testing::internal::CaptureStderr();
    account::save_session(m_state, huge);
    auto errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        errors,
        "[zelo] could not keep the session: Attribute 'password encoded as UTF-16' is longer than platform "
        "limit of 2560 chars\n");
    EXPECT_EQ(errors.find(huge.id_token), std::string::npos);
    EXPECT_EQ(account::current_session(m_state), huge);
    EXPECT_EQ(lookup(), account::write_stored_session(kSession));
    EXPECT_EQ(restore(), kSession);
}

TEST_F(SessionStore, AStoredTextTheReaderRefusesRestoresNothing) {
    auto stored =
        run_command({"sh", "-c",
                     "printf '%s' '{\"uid\":\"u\"}' | secret-tool store --label=test service 'Zelo for "
                     "Windows' user session"},
                    current_environment(), 20s);
    ASSERT_TRUE(stored && stored->exit_code == 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(restore(), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The keyring as a user has it before unlocking it at login, or after a screen lock, with the desktop's
// prompter up to show any prompt a call asks for. Start-up reads the store on the main thread, where a prompt
// nobody answers would hold the program before it shows a window: each call fails at once instead, as when
// the store cannot be reached, and the stored session stays as it was.
TEST_F(SessionStore, ALockedKeyringFailsEveryCallAtOnceWithoutAPrompt) {
    account::save_session(m_state, kSession);
    ASSERT_EQ(lookup(), account::write_stored_session(kSession));
    auto probe = X11Probe::open();
    ASSERT_TRUE(probe) << probe.error().message;
    auto locked = LockedKeyring::lock();
    ASSERT_TRUE(locked) << locked.error().message;

    auto& store = s_app->shell().credential_store();
    const shell::CredentialEntry entry{"Zelo for Windows", "session"};
    using Outcome = std::optional<shell::CredentialError>;
    const auto outcome = [](const auto& result) { return result ? Outcome() : Outcome(result.error()); };
    struct Case {
        const char* name;
        std::function<Outcome()> call;
    };
    const Case cases[] = {
        {"read", [&] { return outcome(store.read(entry)); }},
        {"write", [&] { return outcome(store.write(entry, account::write_stored_session(kSession))); }},
        {"remove", [&] { return outcome(store.remove(entry)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prompter = start_system_prompter(current_environment());
        ASSERT_TRUE(prompter) << prompter.error().message;
        auto answer = std::async(std::launch::async, c.call);
        if (answer.wait_for(20s) != std::future_status::ready) {
            std::string shown;
            for (const auto& title : prompts_shown(*probe, *prompter)) {
                shown += " \"" + title + "\"";
            }
            ADD_FAILURE() << "no answer within 20 s; the prompter shows:"
                          << (shown.empty() ? " nothing" : shown);
            // Ending the prompter dismisses its prompt, which lets the call return.
            prompter->send_signal(SIGTERM);
        }
        const Outcome failure = answer.get();
        ASSERT_TRUE(failure) << "the call succeeded on a locked keyring";
        EXPECT_EQ(failure->kind, shell::CredentialError::Kind::StoreFailed);
        EXPECT_EQ(failure->message, "the keyring is locked");
        // A prompter that quit while idle shows no prompt: the answer above would prove nothing.
        EXPECT_TRUE(prompter->is_running()) << "the prompter ended during the call";
        EXPECT_EQ(prompts_shown(*probe, *prompter), std::vector<std::string>{});
    }

    // As the program meets it: no session at start, quietly; a new one is kept in memory only, with one line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(restore(), std::nullopt);
    auto renewed = kSession;
    renewed.id_token = "renewed";
    account::save_session(m_state, renewed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zelo] could not keep the session: the keyring is locked\n");
    EXPECT_EQ(account::current_session(m_state), renewed);

    ASSERT_TRUE(locked->unlock()) << "the keyring could not be unlocked again";
    EXPECT_EQ(lookup(), account::write_stored_session(kSession));
    EXPECT_EQ(restore(), kSession);
}

}  // namespace
}  // namespace zelo::test
