// The page commands on the fake shell: which names the dispatcher takes, what each command answers, and what
// it leaves to the shell or to a task.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/google_sign_in.hpp"
#include "account/session.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_shell.hpp"

namespace zelo::app {
namespace {

using nlohmann::json;
using test::FakeShell;
using test::PageAnswer;
using test::PageReply;
using test::rejected;
using test::resolved;

// What open_in_browser answers for a link of any scheme other than the web's, mail's, the phone's and the
// program's own.
const std::string kOnlyWebLinksText = "Only web, email, phone and Zelo links can be opened.";

// What the dispatcher did with one call, seen the moment it returned.
struct Outcome {
    // The value dispatch_command returned: true when the name is one of the page commands, false
    // when the call is left to the shell.
    bool handled = false;
    // The first reply the page received during the dispatch, or nothing when no reply was sent
    // before dispatch returned.
    std::optional<PageReply> answer;
    bool reply_kept = false;  // the call still holds its reply (not answered, not moved away)
};

// Builds a session in which only the email varies; the uid, both token texts and the trailing
// number are fixed, so each test can tell sessions apart by email alone.
account::Session sample_session(std::string email) {
    return account::Session{"uid-1", std::move(email), "id-token-secret", "refresh-token-secret", 4102444800};
}

// Each test gets a fresh fake shell with the account state registered on it, so sessions, windows,
// tasks and recorded calls never carry over between tests.
class CommandsTest : public ::testing::Test {
  protected:
    // No client: no command the dispatcher answers itself goes over the network.
    CommandsTest() : m_state(&test::register_account_state(m_shell, nullptr)) {}

    // The answer recorder is shared rather than owned by the call, so it still records a reply
    // sent later by a task that took the call over. reply_kept is read after dispatch: it stays
    // true only when the dispatcher neither answered nor moved the reply away, which is how an
    // unknown name is told from a command that handed the call to a task.
    Outcome dispatch(std::string name, json args = json::object()) {
        auto answer = std::make_shared<PageAnswer>();
        auto call = test::page_call(std::move(name), std::move(args), answer);
        Outcome outcome;
        outcome.handled = dispatch_command(m_shell, call);
        outcome.answer = answer->first();
        outcome.reply_kept = !call.reply.answered();
        return outcome;
    }

    // Captures standard error around one dispatch.
    Outcome dispatch_capturing(std::string name, json args, std::string& printed) {
        // Capture has to start before the dispatch and end right after it, so the printed text
        // holds only what this one call wrote to standard error.
        testing::internal::CaptureStderr();
        auto outcome = dispatch(std::move(name), std::move(args));
        printed = testing::internal::GetCapturedStderr();
        return outcome;
    }

    // The session text as the shell's store holds it, or nothing once it was removed; it checks
    // persistence separately from the in-memory current_session.
    std::optional<std::string> stored() const { return test::stored_session_text(m_shell); }

    FakeShell m_shell;
    AppState* m_state;
};

// Names are matched exactly: a change of letter case, a leading or trailing space or newline, a
// prefix, an extension or an empty name is not a command. Each call carries a valid url, so a name
// loosely matched to open_in_browser would show up as an opened link.
TEST_F(CommandsTest, NamesThatAreNotCommandsAreLeftToTheShell) {
    const char* names[] = {
        "Sign_out",   "sign_out ",         " sign_out", "SESSION_EMAIL", "session-email", "sign",
        "sign_out_x", "open_in_browser\n", "",          "report",        "google",        "google_availablE"};
    for (const char* name : names) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        auto outcome = dispatch(name, json{{"url", "https://example.com/"}});
        EXPECT_FALSE(outcome.handled);
        EXPECT_FALSE(outcome.answer);
        EXPECT_TRUE(outcome.reply_kept) << "the shell must still be able to answer not found";
    }
    // No unknown name may reach the shell at all: no store access, no window, no task, no opened
    // link.
    EXPECT_TRUE(m_shell.calls.empty()) << "an unknown name did something: " << m_shell.calls.front();
    EXPECT_EQ(account::current_session(*m_state), std::nullopt);
}

// Before anything is saved the answer is JSON null rather than an empty string, so the page can
// tell a signed-out user from one whose stored email is empty.
TEST_F(CommandsTest, SessionEmailIsNullUntilSignedInThenTheEmailAsStored) {
    auto before = dispatch("session_email");
    EXPECT_TRUE(before.handled);
    EXPECT_EQ(before.answer, resolved(nullptr));

    // Stored as it came, white space and letter case included; an empty email is still a signed-in user.
    for (const char* email : {" Ada@Example.com ", "", "\xC3\xA9@example.com"}) {
        SCOPED_TRACE(email);
        account::save_session(*m_state, sample_session(email));
        // An email key in the arguments does not change the answer; only the stored session is
        // read.
        EXPECT_EQ(dispatch("session_email", json{{"email", "ignored@example.com"}}).answer, resolved(email));
    }
    // Arguments are ignored entirely, even when they are not an object.
    EXPECT_EQ(dispatch("session_email", json::array({1, 2})).answer, resolved("\xC3\xA9@example.com"));
}

// Both cases run on the same fixture in order, so the second finds the session that the first
// signed out already gone. Recorded calls are cleared before each dispatch so the checks below see
// only that dispatch.
TEST_F(CommandsTest, SignOutForgetsTheSessionAndOpensTheSignInWindow) {
    struct Case {
        const char* name;
        bool signed_in;
    };
    for (const Case& c : {Case{"signed in", true}, Case{"already signed out", false}}) {
        SCOPED_TRACE(c.name);
        if (c.signed_in) {
            account::save_session(*m_state, sample_session("ada@example.com"));
            ASSERT_TRUE(stored());
        }
        m_shell.calls.clear();
        m_shell.store.calls.clear();

        auto outcome = dispatch("sign_out");
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.answer, resolved(nullptr));
        EXPECT_EQ(account::current_session(*m_state), std::nullopt);
        EXPECT_FALSE(stored());
        // The store is asked to delete even when nothing was stored; then the sign-in page opens in "main".
        EXPECT_EQ(m_shell.store.calls, (std::vector<std::string>{"remove Zelo for Windows/session"}));
        // The store removal comes first among the shell calls, before the sign-in window is built,
        // so the session is gone before the page can be reopened.
        ASSERT_GE(m_shell.calls.size(), 2u);
        EXPECT_EQ(m_shell.calls[0], "store remove Zelo for Windows/session");
        // The window named "main" serves the program's own page index.html, not an outside URL.
        auto* main = m_shell.window("main");
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->description.url.kind, shell::WindowUrl::Kind::AppPage);
        EXPECT_EQ(main->description.url.value, "index.html");
    }
}

// A window that fails to build does not change the page's answer; the failure only goes to
// standard error with the "[zelo]" prefix.
TEST_F(CommandsTest, SignOutAnswersNullEvenWhenTheSignInWindowCannotBeBuilt) {
    m_shell.fail_next_build = "the engine is gone";
    std::string printed;
    auto outcome = dispatch_capturing("sign_out", json::object(), printed);
    EXPECT_EQ(outcome.answer, resolved(nullptr));
    EXPECT_EQ(printed, "[zelo] could not open the sign-in window: the engine is gone\n");
}

TEST_F(CommandsTest, OpenInBrowserHandsWebMailPhoneAndOwnLinksToTheSystem) {
    struct Case {
        const char* name;
        json args;
        std::optional<std::string> opened;  // what reached the opener, when anything did
        PageReply answer;
    };
    // The link's scheme decides: https, mailto, tel and the program's own scheme are opened, while
    // a look-alike scheme, file, ftp and javascript get the same rejection text. The sign-on token
    // is cut from the query with the rest kept, and what reaches the opener is the parsed form,
    // with scheme and host lowercased and a root path added. URL parse errors come back as their
    // own text, and argument errors name the key and the command, with the url key matched
    // case-sensitively.
    const Case cases[] = {
        {"https",
         {{"url", "https://app.example.com/login?mode=reset"}},
         "https://app.example.com/login?mode=reset",
         resolved(nullptr)},
        {"mailto", {{"url", "mailto:help@example.com"}}, "mailto:help@example.com", resolved(nullptr)},
        {"tel", {{"url", "tel:+1-555-0100"}}, "tel:+1-555-0100", resolved(nullptr)},
        {"the program's own scheme", {{"url", "zeloai://open?x=1"}}, "zeloai://open?x=1", resolved(nullptr)},
        {"another handler's scheme", {{"url", "zelo-probe:x"}}, std::nullopt, rejected(kOnlyWebLinksText)},
        {"file", {{"url", "file:///etc/passwd"}}, std::nullopt, rejected(kOnlyWebLinksText)},
        {"ftp", {{"url", "ftp://example.com/f"}}, std::nullopt, rejected(kOnlyWebLinksText)},
        {"javascript", {{"url", "javascript:alert(1)"}}, std::nullopt, rejected(kOnlyWebLinksText)},
        {"sign-on token removed",
         {{"url", "https://example.com/p?zelo_auth_token=secret&a=1"}},
         "https://example.com/p?a=1",
         resolved(nullptr)},
        // Handed over in its parsed (serialized) form.
        {"normalized", {{"url", "HTTPS://Example.COM"}}, "https://example.com/", resolved(nullptr)},
        {"extra keys are not looked at",
         {{"url", "https://example.com/"}, {"target", 5}},
         "https://example.com/",
         resolved(nullptr)},
        {"relative", {{"url", "/login"}}, std::nullopt, rejected("relative URL without a base")},
        {"empty text", {{"url", ""}}, std::nullopt, rejected("relative URL without a base")},
        {"empty host", {{"url", "https://"}}, std::nullopt, rejected("empty host")},
        {"no arguments", json::object(), std::nullopt,
         rejected("invalid args `url` for command `open_in_browser`: required key is missing")},
        {"arguments not an object", json::array({"https://example.com/"}), std::nullopt,
         rejected("invalid args `url` for command `open_in_browser`: required key is missing")},
        {"key in another case",
         {{"URL", "https://example.com/"}},
         std::nullopt,
         rejected("invalid args `url` for command `open_in_browser`: required key is missing")},
        {"number",
         {{"url", 5}},
         std::nullopt,
         rejected("invalid args `url` for command `open_in_browser`: expected a string, found a number")},
        {"null",
         {{"url", nullptr}},
         std::nullopt,
         rejected("invalid args `url` for command `open_in_browser`: expected a string, found null")},
        {"boolean",
         {{"url", true}},
         std::nullopt,
         rejected("invalid args `url` for command `open_in_browser`: expected a string, found a boolean")},
        {"array",
         {{"url", json::array({"https://example.com/"})}},
         std::nullopt,
         rejected("invalid args `url` for command `open_in_browser`: expected a string, found an array")},
        {"object",
         {{"url", json::object()}},
         std::nullopt,
         rejected("invalid args `url` for command `open_in_browser`: expected a string, found an object")},
    };
    // opened_urls is cleared per case so each case sees only its own link. Nothing is printed in
    // any case, because every rejection goes to the page only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_shell.opened_urls.clear();
        std::string printed;
        auto outcome = dispatch_capturing("open_in_browser", c.args, printed);
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.answer, c.answer);
        EXPECT_EQ(m_shell.opened_urls,
                  c.opened ? std::vector<std::string>{*c.opened} : std::vector<std::string>{});
        EXPECT_EQ(printed, "");
    }
}

// A link that no handler takes still resolves with null; the failure is printed, with the link in
// its parsed form, so the space in "a b" shows as %20.
TEST_F(CommandsTest, OpenInBrowserAnswersNullWhenNoBrowserStarts) {
    m_shell.failing_operations = {"open_url"};
    std::string printed;
    auto outcome = dispatch_capturing("open_in_browser", json{{"url", "https://example.com/a b"}}, printed);
    EXPECT_EQ(outcome.answer, resolved(nullptr));
    EXPECT_EQ(printed,
              "[zelo] could not open https://example.com/a%20b in the browser: no handler for "
              "https://example.com/a%20b\n");
}

// google_available answers true whatever the arguments or the path of the executable.
TEST_F(CommandsTest, GoogleIsOfferedAndItsStartAnswersAtOnceWithoutATask) {
    EXPECT_EQ(dispatch("google_available").answer, resolved(true));
    EXPECT_EQ(dispatch("google_available", json{{"packaged", false}}).answer, resolved(true));
    m_shell.executable = "C:\\Program Files\\WindowsApps\\Zelo\\zelo.exe";
    EXPECT_EQ(dispatch("google_available").answer, resolved(true));

    m_shell.executable = "/usr/lib/zelo/zelo";
    // The test sets the authorization endpoint, so the opened URL can be checked against the test
    // host and the client id "installed-id".
    account::register_google_config(m_shell, account::GoogleConfig{"https://accounts.google.test", "", "", "",
                                                                   "installed-id", "com.example.installed"});
    auto started = dispatch("start_google_sign_in");
    EXPECT_TRUE(started.handled);
    EXPECT_EQ(started.answer, resolved(nullptr));
    ASSERT_EQ(m_shell.opened_urls.size(), 1u);
    EXPECT_TRUE(m_shell.opened_urls[0].starts_with(
        "https://accounts.google.test/o/oauth2/v2/auth?client_id=installed-id&"))
        << m_shell.opened_urls[0];
    // Starting records a pending sign-in in the app state and answers at once, with no task
    // spawned.
    EXPECT_TRUE(m_state->pending_google_sign_in.get().has_value());
    EXPECT_TRUE(m_shell.tasks.empty());

    // The opener's failure is the page's answer.
    m_shell.failing_operations = {"open_url"};
    // Unlike open_in_browser, an opener failure here is a rejection whose text begins with the
    // opener's error and the authorization URL.
    started = dispatch("start_google_sign_in");
    ASSERT_TRUE(started.answer);
    EXPECT_EQ(started.answer->kind, shell::ReplyKind::Reject);
    EXPECT_TRUE(
        started.answer->value.get<std::string>().starts_with("no handler for https://accounts.google.test/"));
}

TEST_F(CommandsTest, PasswordSignInMovesTheCallIntoItsOwnTask) {
    auto outcome = dispatch("sign_in_with_password", json{{"password", "hunter2"}});
    EXPECT_TRUE(outcome.handled);
    EXPECT_FALSE(outcome.answer) << "the dispatcher must not answer for the task";
    EXPECT_FALSE(outcome.reply_kept) << "the reply must travel with the task";
    // Exactly one task named "zelo-sign-in" is spawned, and spawning is the only shell call the
    // dispatcher makes.
    ASSERT_EQ(m_shell.tasks.size(), 1u);
    EXPECT_EQ(m_shell.tasks[0].name, "zelo-sign-in");
    EXPECT_EQ(m_shell.calls, (std::vector<std::string>{"spawn zelo-sign-in"}));

    // A second call is a second, independent task.
    dispatch("sign_in_with_password", json::object());
    EXPECT_EQ(m_shell.tasks.size(), 2u);
}

TEST_F(CommandsTest, ThePasswordTaskAnswersThePageItself) {
    // The task holds the call's reply: running it answers the page that made the call. Arguments are read
    // there, the email first, so a bad email is reported before anything goes over the network.
    auto answer = std::make_shared<PageAnswer>();
    auto call = test::page_call("sign_in_with_password", json{{"email", 5}}, answer);
    ASSERT_TRUE(dispatch_command(m_shell, call));
    ASSERT_EQ(m_shell.tasks.size(), 1u);
    // Nothing is answered when dispatch returns; the reply waits until the task body runs.
    EXPECT_FALSE(answer->first());
    // Running the body directly on this thread is what lets the test see the task's answer right
    // after the call.
    m_shell.tasks[0].body();
    EXPECT_EQ(answer->first(),
              rejected("invalid args `email` for command `sign_in_with_password`: expected a string, "
                       "found a number"));
}

}  // namespace
}  // namespace zelo::app
