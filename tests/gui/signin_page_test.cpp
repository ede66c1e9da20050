// The sign-in page in the real web engine, in a shell built from the program's own application context: the
// real command grants, the real index.html and signin.js, the real dispatcher. The test holds the calls it
// wants to answer itself (the sign-in commands) and drives the page with scripts, as a user's typing and
// clicking would. Needs a display.
#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "account/auth_error.hpp"
#include "account/google_sign_in.hpp"
#include "account/session.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/deployment.hpp"
#include "app/embedded_content.hpp"
#include "app/main_window.hpp"
#include "base/json.hpp"
#include "gui/main_loop.hpp"
#include "gui/web_view_lookup.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_folder.hpp"
#include "support/test_desktop.hpp"
#include "support/test_server.hpp"

namespace zelo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kNoBrowserScheme = "zelo-no-browser-test";

struct SeenCall {
    std::string name;
    json args;
    shell::CallOrigin origin;
};

// What a script run in a page gave back: its value, or the engine's error text.
struct ScriptResult {
    std::optional<json> value;
    std::string error;
};

// The parts of the page that its script changes.
struct PageState {
    std::string error;
    bool error_hidden = true;
    std::string submit;
    bool submit_disabled = false;
    bool google_disabled = false;
    bool google_hidden = false;
    std::string google_display;
    bool divider_hidden = false;
    std::string divider_display;
    bool note_hidden = true;

    friend bool operator==(const PageState&, const PageState&) = default;
};

void PrintTo(const PageState& s, std::ostream* out) {
    *out << "{error \"" << s.error << "\"" << (s.error_hidden ? " hidden" : " shown") << ", submit \""
         << s.submit << "\"" << (s.submit_disabled ? " disabled" : "") << ", google"
         << (s.google_disabled ? " disabled" : "") << (s.google_hidden ? " hidden" : "") << " display \""
         << s.google_display << "\", divider" << (s.divider_hidden ? " hidden" : "") << " display \""
         << s.divider_display << "\", note" << (s.note_hidden ? " hidden" : " shown") << "}";
}

PageState ready_state() {
    return PageState{"", true, "Sign in", false, false, false, "", false, "", true};
}
PageState ready_with(std::string error) {
    auto state = ready_state();
    state.error = std::move(error);
    state.error_hidden = false;
    return state;
}
PageState busy_with(std::string label) {
    auto state = ready_state();
    state.submit = std::move(label);
    state.submit_disabled = true;
    state.google_disabled = true;
    return state;
}

constexpr std::string_view kReadPageScript = R"JS(
var $ = function (id) { return document.getElementById(id); };
var divider = document.getElementsByClassName('or')[0];
return { error: $('error').textContent, errorHidden: $('error').hidden, submit: $('submit').textContent,
         submitDisabled: $('submit').disabled, googleDisabled: $('google').disabled,
         googleHidden: $('google').hidden, googleDisplay: $('google').style.display,
         dividerHidden: divider.hidden, dividerDisplay: divider.style.display,
         noteHidden: $('store-note').hidden };
)JS";

// A page call made from a page's own script; the outcome comes back as {ok, value}.
std::string bridge_call_script(const std::string& invocation) {
    return "try { return { ok: true, value: await " + invocation +
           " }; } catch (e) { return { ok: false, value: String(e) }; }";
}

// A remote page that tries the commands, should it have a bridge, and posts what became of each call to its
// server.
constexpr std::string_view kRemotePage = R"(<!doctype html><meta charset=utf-8><title>remote</title><script>
var results = { bridge: typeof window.PageBridge };
function send() { fetch('/results', { method: 'POST', body: JSON.stringify(results) }); }
function attempt(name, promise) {
  return promise.then(function (v) { results[name] = { ok: true, value: v === undefined ? null : v }; },
                      function (e) { results[name] = { ok: false, value: String(e) }; });
}
if (!window.PageBridge) {
  send();
} else Promise.all([
  attempt('session_email', PageBridge.invoke('session_email')),
  attempt('google_available', PageBridge.invoke('google_available')),
  attempt('sign_in_with_password', PageBridge.invoke('sign_in_with_password', { email: 'a@b.c', password: 'pw' })),
  attempt('plugin:event|listen', PageBridge.listen('zelo://sign-in-error', function () {})),
  attempt('plugin:window|title', PageBridge.invoke('plugin:window|title'))
]).then(send);
</script>)";

// A remote frame: says what it can reach, tries to pass a call to the relay of the page around it, and
// reports to its own server.
constexpr std::string_view kFramePage = R"(<!doctype html><meta charset=utf-8><script>
var seen = { bridge: typeof window.PageBridge, relay: typeof window.__zeloRelay,
             handlers: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelo) };
document.dispatchEvent(new CustomEvent('zelo-bridge-call', { detail: JSON.stringify({ id: 1, cmd: 'session_email', args: {} }) }));
try {
  parent.document.dispatchEvent(new CustomEvent('zelo-bridge-call', { detail: JSON.stringify({ id: 2, cmd: 'sign_out', args: {} }) }));
  seen.parentDocument = 'reached';
} catch (e) { seen.parentDocument = 'blocked'; }
fetch('/seen', { method: 'POST', body: JSON.stringify(seen) });
</script>)";

// A page that tries the bridge, then, in a script of its own that runs whether the first failed or not,
// says it is done and whether it saw a bridge.
constexpr std::string_view kPopupPage = R"(<!doctype html><meta charset=utf-8><script>
PageBridge.invoke('session_email').then(function (v) { fetch('/popup-result', { method: 'POST', body: JSON.stringify({ ok: true, value: v }) }); },
  function (e) { fetch('/popup-result', { method: 'POST', body: JSON.stringify({ ok: false, value: String(e) }) }); });
</script><script>fetch('/popup-done', { method: 'POST', body: typeof window.PageBridge });</script>)";

class SignInPage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (test::missing_from_test_desktop(test::DesktopNeed::Display)) {
            return;
        }
        IconSource no_icon{0, 0, [](std::uint32_t, std::uint32_t) -> Expected<shell::RgbaImage, std::string> {
                               return make_unexpected(std::string("no icon in this test"));
                           }};
        auto context = context_thread_main(create_embedded_pages(), no_icon);
        ASSERT_TRUE(context) << context.error();
        // The engine's stored data goes under the identifier; this test keeps its own.
        context->config.identifier = "app.zeloai.zelo.signin-test";

        auto builder = gtk::make_gtk_shell_builder({"signin_page_test"});
        builder->set_command_handler(handle);
        auto app = builder->build(std::move(*context));
        ASSERT_TRUE(app) << app.error().text();
        s_app = std::move(*app).release();

        // What setup would register, with a secret store of its own so the keyring is left alone.
        s_folder = new test::TempFolder();
        s_store = new test::FakeCredentialStore();
        auto state = std::make_shared<AppState>();
        state->settings_path = s_folder->path() / "settings.json";
        state->credential = account::CredentialSlot{std::string(account::kCredentialService),
                                                    std::string(account::kCredentialUser)};
        state->credential_store = s_store;
        s_state = state.get();
        register_app_state(shell(), std::move(state));
        account::register_dashboard_window(shell(), main_dashboard_window());
        // Google's pages on a scheme that no program handles: the browser can never start here.
        account::register_google_config(
            shell(), account::GoogleConfig{std::string(kNoBrowserScheme) + "://accounts", "", "", "",
                                           "installed-id", "com.example.installed"});
    }

    static void TearDownTestSuite() {
        // The settings folder goes; the shell and the state stay registered until the process ends.
        delete s_folder;
        s_folder = nullptr;
    }

    void SetUp() override {
        ZELO_REQUIRE_TEST_DESKTOP(Display);
        ASSERT_NE(s_app, nullptr) << "the shared shell was not built";
        s_calls.clear();
        s_held.clear();
        s_hold.clear();
        account::save_session(*s_state, std::nullopt);
    }

    void TearDown() override {
        if (s_app == nullptr) {
            return;
        }
        // Held calls answer on their own when they go; their pages are about to go too.
        s_held.clear();
        for (const auto& window : shell().windows()) {
            (void)shell().destroy_window(window);
        }
        test::pump_for(50ms);
    }

    static shell::Shell& shell() { return s_app->shell(); }

    // Every program command the shell let through; the ones the test holds are kept unanswered, and the
    // browser is never started.
    static bool handle(shell::Shell& shell, shell::CommandCall& call) {
        s_calls.push_back({call.name, call.args, call.origin});
        if (s_hold.count(call.name) != 0) {
            s_held.push_back(std::move(call));
            return true;
        }
        if (call.name == kOpenInBrowserCommand) {
            call.reply.resolve(nullptr);
            return true;
        }
        return dispatch_command(shell, call);
    }

    static std::vector<SeenCall> calls_named(std::string_view name) {
        std::vector<SeenCall> found;
        std::copy_if(s_calls.begin(), s_calls.end(), std::back_inserter(found),
                     [&](const SeenCall& call) { return call.name == name; });
        return found;
    }
    // The held call of that name, once the page has made it.
    static shell::CommandCall* held(std::string_view name) {
        for (auto& call : s_held) {
            if (call.name == name && !call.reply.answered()) {
                return &call;
            }
        }
        return nullptr;
    }
    static shell::CommandCall* wait_for_held(std::string_view name) {
        test::pump_until([&] { return held(name) != nullptr; });
        return held(name);
    }

    // The sign-in window as the program opens it, once its script has run (it asks about Google at once).
    static WebKitWebView* open_sign_in_page() {
        const auto asked_before = calls_named(kGoogleAvailableCommand).size();
        open_sign_in_window(shell());
        EXPECT_TRUE(test::pump_until([&] {
            return calls_named(kGoogleAvailableCommand).size() > asked_before;
        })) << "the sign-in page did not start";
        return test::find_web_view_by_title("Zelo");
    }

    // Runs an async function body in the page's own script world and waits for what it returns.
    static ScriptResult run(WebKitWebView* view, std::string_view body) {
        struct Outcome {
            bool done = false;
            ScriptResult result;
        };
        auto outcome = std::make_shared<Outcome>();
        auto* held_outcome = new std::shared_ptr<Outcome>(outcome);
        webkit_web_view_call_async_javascript_function(
            view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Outcome>> target(
                    static_cast<std::shared_ptr<Outcome>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                auto& out = (*target)->result;
                if (value == nullptr) {
                    out.error = error != nullptr ? error->message : "no value";
                    g_clear_error(&error);
                } else {
                    char* text = jsc_value_to_json(value, 0);
                    auto parsed = read_json(text != nullptr ? text : "null");
                    out.value =
                        parsed ? *parsed : json("unreadable: " + std::string(text != nullptr ? text : ""));
                    g_free(text);
                    g_object_unref(value);
                }
                (*target)->done = true;
            },
            held_outcome);
        EXPECT_TRUE(test::pump_until([&] { return outcome->done; })) << "the script did not finish";
        return outcome->result;
    }
    static json run_value(WebKitWebView* view, std::string_view body) {
        auto result = run(view, body);
        EXPECT_TRUE(result.value) << result.error;
        return result.value.value_or(json());
    }

    static PageState read_page(WebKitWebView* view) {
        const json s = run_value(view, kReadPageScript);
        PageState state;
        state.error = s.value("error", "?");
        state.error_hidden = s.value("errorHidden", false);
        state.submit = s.value("submit", "?");
        state.submit_disabled = s.value("submitDisabled", false);
        state.google_disabled = s.value("googleDisabled", false);
        state.google_hidden = s.value("googleHidden", false);
        state.google_display = s.value("googleDisplay", "?");
        state.divider_hidden = s.value("dividerHidden", false);
        state.divider_display = s.value("dividerDisplay", "?");
        state.note_hidden = s.value("noteHidden", false);
        return state;
    }

    // Whether the web view's own form validation runs first, as it does for a user, or is switched off so
    // that the script's own checks meet what gets past it.
    enum class FormValidation { On, Off };

    // Types into the form and submits it the way the Sign in button does.
    static void submit(WebKitWebView* view, const std::string& email, const std::string& password,
                       FormValidation validation = FormValidation::On) {
        json fields = {
            {"email", email}, {"password", password}, {"validate", validation == FormValidation::On}};
        std::string body = "var f = " + write_json(fields) + R"JS(;
var form = document.getElementById('form');
form.noValidate = !f.validate;
document.getElementById('email').value = f.email;
document.getElementById('password').value = f.password;
form.requestSubmit();
return true;)JS";
        run_value(view, body);
    }
    static void click(WebKitWebView* view, const std::string& id) {
        run_value(view, "document.getElementById('" + id + "').click(); return true;");
    }

    // A call the page makes now and the program answers at once (session_email, which no test holds). Its
    // answer comes back after everything the page's web process had sent before it and after every answer
    // the program had sent earlier, so what has not reached the program, or the page, by then never will.
    static void round_trip(WebKitWebView* view) {
        const auto answer = run_value(view, bridge_call_script("PageBridge.invoke('session_email')"));
        EXPECT_EQ(answer.value("ok", false), true) << "the round trip failed: " << answer.dump();
    }

    static inline shell::ShellApp* s_app = nullptr;
    static inline test::TempFolder* s_folder = nullptr;
    static inline test::FakeCredentialStore* s_store = nullptr;
    static inline AppState* s_state = nullptr;
    static inline std::vector<SeenCall> s_calls;
    static inline std::set<std::string, std::less<>> s_hold;
    static inline std::vector<shell::CommandCall> s_held;
};

TEST_F(SignInPage, ItsOwnCallsReachTheProgramAndTheShellInMain) {
    auto* view = open_sign_in_page();
    ASSERT_NE(view, nullptr);
    auto asked = calls_named(kGoogleAvailableCommand);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].origin.window_label, "main");
    EXPECT_TRUE(asked[0].origin.local_content);

    EXPECT_EQ(run_value(view, bridge_call_script("PageBridge.invoke('session_email')")),
              (json{{"ok", true}, {"value", nullptr}}));
    account::save_session(*s_state,
                          account::Session{"uid-1", "Ada@Example.com", "id", "refresh", 4102444800});
    EXPECT_EQ(run_value(view, bridge_call_script("PageBridge.invoke('session_email')")),
              (json{{"ok", true}, {"value", "Ada@Example.com"}}));
    EXPECT_EQ(run_value(view, bridge_call_script("PageBridge.invoke('google_available')")),
              (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(run_value(view, bridge_call_script("PageBridge.invoke('Session_email')")),
              (json{{"ok", false}, {"value", "Command Session_email not found"}}));

    // The shell's own commands: granted ones pass the check (listen is served), others are refused.
    EXPECT_EQ(run_value(view, bridge_call_script("PageBridge.listen('test://x', function () {}).then("
                                                 "function (u) { return typeof u; })")),
              (json{{"ok", true}, {"value", "function"}}));
    EXPECT_EQ(
        run_value(view, bridge_call_script("PageBridge.invoke('plugin:window|set_title', { title: 'x' })")),
        (json{{"ok", false}, {"value", "Command plugin:window|set_title not allowed by ACL"}}));
    EXPECT_EQ(
        run_value(view, bridge_call_script("PageBridge.invoke('plugin:opener|open_path', { path: '/' })")),
        (json{{"ok", false}, {"value", "Command plugin:opener|open_path not allowed by ACL"}}));
    EXPECT_EQ(run_value(view, bridge_call_script("PageBridge.invoke('plugin:window|title')")),
              (json{{"ok", false}, {"value", "Command plugin:window|title not found"}}))
        << "granted, but this shell does not serve it";

    // The page's own listen was granted: the sign-in error event shows on it.
    ASSERT_TRUE(account::emit_sign_in_error(shell(), "Google sign-in failed: access_denied"));
    ASSERT_TRUE(test::pump_until([&] { return !read_page(view).error_hidden; }, 5s));
    EXPECT_EQ(read_page(view), ready_with("Google sign-in failed: access_denied"));
}

TEST_F(SignInPage, InAnotherWindowTheSamePageReachesOnlyTheProgram) {
    shell::WindowDescription description;
    description.label = "page-1";
    description.url = shell::WindowUrl::app_page("index.html");
    description.title = "sign-in page elsewhere";
    ASSERT_TRUE(shell().build_window(std::move(description)));
    ASSERT_TRUE(test::pump_until([] { return !calls_named(kGoogleAvailableCommand).empty(); }));
    auto* view = test::find_web_view_by_title("sign-in page elsewhere");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(calls_named(kGoogleAvailableCommand)[0].origin.window_label, "page-1");
    EXPECT_EQ(run_value(view, bridge_call_script("PageBridge.invoke('session_email')")),
              (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(
        run_value(view, bridge_call_script("PageBridge.listen('zelo://sign-in-error', function () {})")),
        (json{{"ok", false}, {"value", "Command plugin:event|listen not allowed by ACL"}}));
}

TEST_F(SignInPage, ARemotePageInMainReachesNoCommandAtAll) {
    test::TestServer server;
    server.on("GET", "/remote.html").reply(200, std::string(kRemotePage), "text/html");
    server.on("POST", "/results").reply(204, "", "text/plain");
    shell::WindowDescription description;
    description.label = "main";
    description.url = shell::WindowUrl::external(server.url("/remote.html"));
    description.title = "remote in main";
    ASSERT_TRUE(shell().build_window(std::move(description)));
    ASSERT_TRUE(test::pump_until([&] { return !server.requests("POST", "/results").empty(); }));

    // The bridge is the program's pages' alone: a remote page in the main window has none to call through.
    auto results = read_json(server.requests("POST", "/results").front().body);
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, (json{{"bridge", "undefined"}}));
    EXPECT_TRUE(s_calls.empty()) << "the program saw " << s_calls.front().name;
}

TEST_F(SignInPage, ARemoteFrameInsideThePageCannotReachTheBridge) {
    test::TestServer server;
    server.on("GET", "/frame.html").reply(200, std::string(kFramePage), "text/html");
    server.on("POST", "/seen").reply(204, "", "text/plain");
    auto* view = open_sign_in_page();
    ASSERT_NE(view, nullptr);
    const auto calls_before = s_calls.size();
    run_value(view,
              "var f = document.createElement('iframe'); f.src = " + write_json(server.url("/frame.html")) +
                  "; document.body.appendChild(f); return true;");
    ASSERT_TRUE(test::pump_until([&] { return !server.requests("POST", "/seen").empty(); }));
    // The frame tried its calls before it posted to its server.
    round_trip(view);

    auto seen = read_json(server.requests("POST", "/seen").front().body);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (json{{"bridge", "undefined"},
                           {"relay", "undefined"},
                           {"handlers", "undefined"},
                           {"parentDocument", "blocked"}}));
    EXPECT_EQ(s_calls.size(), calls_before + 1) << "a call from the frame reached the program (besides the "
                                                   "round trip's own)";
    EXPECT_TRUE(shell().find_window("main")) << "the frame signed the user out";
}

// A window the sign-in page opens is one of the program's (here a page window for a page of the service's
// hosts), and what loads in it reaches nothing of the program: a remote page has no bridge.
TEST_F(SignInPage, APopupOfThePageReachesNothingOfTheProgram) {
    test::TestServer server;
    server.on("GET", "/popup.html").reply(200, std::string(kPopupPage), "text/html");
    server.on("POST", "/popup-result").reply(204);
    server.on("POST", "/popup-done").reply(204);
    auto* view = open_sign_in_page();
    ASSERT_NE(view, nullptr);
    const auto calls_before = s_calls.size();
    const auto windows_before = shell().windows().size();
    const json opened = run_value(
        view, "return window.open(" + write_json(server.url("/popup.html")) + ", '_blank') !== null;");
    EXPECT_EQ(opened, true);
    ASSERT_TRUE(test::pump_until([&] { return !server.requests("POST", "/popup-done").empty(); }))
        << "the popup's page did not run";
    EXPECT_EQ(server.requests("POST", "/popup-done").front().body, "undefined") << "the popup has a bridge";
    // The popup's call, had it made one, went out before it said it was done.
    round_trip(view);
    EXPECT_EQ(shell().windows().size(), windows_before + 1);
    EXPECT_TRUE(server.requests("POST", "/popup-result").empty()) << "the popup found a bridge";
    EXPECT_EQ(s_calls.size(), calls_before + 1) << "the popup reached the program (besides the round trip)";
    EXPECT_TRUE(shell().find_window("main")) << "the popup signed the user out";
}

TEST_F(SignInPage, SubmittingSendsTheWordsAndShowsTheOutcome) {
    s_hold = {std::string(kSignInWithPasswordCommand)};
    auto* view = open_sign_in_page();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(read_page(view), ready_state());

    // The engine's own validation comes first: an empty email stops the submission before the script sees it.
    submit(view, "", "secret");
    EXPECT_EQ(read_page(view), ready_state());
    // The script's checks hold for whatever gets past that validation.
    struct Check {
        const char* name;
        std::string email;
        std::string password;
        const char* message;
    };
    const Check checks[] = {
        {"empty email", "", "secret", "Enter your email."},
        {"email of white space only", "\xC2\xA0\t", "secret", "Enter your email."},
        {"empty password", "ada@example.com", "", "Enter your password."},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name);
        submit(view, c.email, c.password, FormValidation::Off);
        EXPECT_EQ(read_page(view), ready_with(c.message));
    }
    round_trip(view);
    EXPECT_TRUE(calls_named(kSignInWithPasswordCommand).empty()) << "a failed check still sent the words";

    // Passing the checks clears the failure, makes the page busy and sends the words as typed.
    submit(view, " ada@example.com ", "   ");
    auto* call = wait_for_held(kSignInWithPasswordCommand);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->args, (json{{"email", "ada@example.com"}, {"password", "   "}}))
        << "the email field drops its own surrounding blanks; the password is never trimmed";
    EXPECT_EQ(read_page(view), busy_with("Signing you in\u2026"));
    // Busy: the disabled button submits nothing.
    click(view, "submit");
    round_trip(view);
    EXPECT_EQ(calls_named(kSignInWithPasswordCommand).size(), 1u);

    call->reply.reject("That email and password don't match.");
    ASSERT_TRUE(test::pump_until([&] { return !read_page(view).submit_disabled; }));
    EXPECT_EQ(read_page(view), ready_with("That email and password don't match."));

    // An empty failure text gets the general message.
    click(view, "submit");
    call = wait_for_held(kSignInWithPasswordCommand);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(read_page(view), busy_with("Signing you in\u2026"))
        << "the old failure stays hidden while busy";
    call->reply.reject("");
    ASSERT_TRUE(test::pump_until([&] { return !read_page(view).submit_disabled; }));
    EXPECT_EQ(read_page(view), ready_with("Something went wrong. Try again."));

    // A success leaves the page busy: the program replaces it with the dashboard.
    click(view, "submit");
    call = wait_for_held(kSignInWithPasswordCommand);
    ASSERT_NE(call, nullptr);
    call->reply.resolve(nullptr);
    round_trip(view);
    EXPECT_EQ(read_page(view), busy_with("Signing you in\u2026"));
}

TEST_F(SignInPage, GoogleWaitsForItsOutcome) {
    s_hold = {std::string(kStartGoogleSignInCommand)};
    auto* view = open_sign_in_page();
    ASSERT_NE(view, nullptr);

    click(view, "google");
    auto* call = wait_for_held(kStartGoogleSignInCommand);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->args, json::object());
    EXPECT_EQ(read_page(view), busy_with("Waiting for Google\u2026"));
    // The browser was asked: the page goes on waiting, until the outcome arrives as an event.
    call->reply.resolve(nullptr);
    round_trip(view);
    EXPECT_EQ(read_page(view), busy_with("Waiting for Google\u2026"));
    ASSERT_TRUE(account::emit_sign_in_error(shell(), "Google sign-in timed out."));
    ASSERT_TRUE(test::pump_until([&] { return !read_page(view).submit_disabled; }));
    EXPECT_EQ(read_page(view), ready_with("Google sign-in timed out."));

    click(view, "google");
    call = wait_for_held(kStartGoogleSignInCommand);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(read_page(view), busy_with("Waiting for Google\u2026"));
    call->reply.reject("Could not open the browser.");
    ASSERT_TRUE(test::pump_until([&] { return !read_page(view).submit_disabled; }));
    EXPECT_EQ(read_page(view), ready_with("Could not open the browser."));

    // The program's own answer: the opener's refusal, which names the scheme (not the URL) it has no
    // program for.
    const auto no_browser = shell().open_url_in_browser(std::string(kNoBrowserScheme) + "://accounts/");
    ASSERT_FALSE(no_browser);
    s_hold.clear();
    click(view, "google");
    ASSERT_TRUE(test::pump_until([&] { return !read_page(view).error_hidden; }));
    EXPECT_EQ(read_page(view), ready_with(no_browser.error().text()));
    EXPECT_TRUE(s_state->pending_google_sign_in.get().has_value());
}

TEST_F(SignInPage, AFalseAvailabilityWithdrawsGoogle) {
    struct Case {
        const char* name;
        std::optional<json> reply;  // a rejection when none
        bool withdrawn;
    };
    const Case cases[] = {
        {"false", json(false), true},   {"null", json(nullptr), true}, {"zero", json(0), true},
        {"empty text", json(""), true}, {"true", json(true), false},   {"rejected", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_calls.clear();
        s_hold = {std::string(kGoogleAvailableCommand), std::string(kSignInWithPasswordCommand)};
        auto* view = open_sign_in_page();
        ASSERT_NE(view, nullptr);
        auto* call = held(kGoogleAvailableCommand);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->args, json::object());
        if (c.reply) {
            call->reply.resolve(*c.reply);
        } else {
            call->reply.reject("Command google_available not found");
        }
        // The page takes the answer as it arrives: once a later one is back, it has acted on it.
        round_trip(view);

        auto expected = ready_state();
        if (c.withdrawn) {
            expected.google_hidden = true;
            expected.google_display = "none";
            expected.divider_hidden = true;
            expected.divider_display = "none";
            expected.note_hidden = false;
        }
        EXPECT_EQ(read_page(view), expected);
        // Signing in with a password works as before.
        submit(view, "ada@example.com", "pw");
        ASSERT_NE(wait_for_held(kSignInWithPasswordCommand), nullptr);
        s_held.clear();
    }
}

TEST_F(SignInPage, TheLinksOpenTheDashboardInTheBrowserAndChangeNothing) {
    s_hold = {std::string(kSignInWithPasswordCommand)};
    auto* view = open_sign_in_page();
    ASSERT_NE(view, nullptr);
    const std::string origin(deployment::kDashboardOrigin);
    const std::string page_url = "zelo-app://localhost/index.html";

    // Ready with a failure shown, then busy: the links work in both and change neither.
    submit(view, "ada@example.com", "", FormValidation::Off);
    const PageState shown = ready_with("Enter your password.");
    ASSERT_EQ(read_page(view), shown);
    click(view, "forgot");
    click(view, "create");
    ASSERT_TRUE(test::pump_until([] { return calls_named(kOpenInBrowserCommand).size() == 2; }));
    EXPECT_EQ(read_page(view), shown);

    submit(view, "ada@example.com", "pw");
    ASSERT_NE(wait_for_held(kSignInWithPasswordCommand), nullptr);
    click(view, "forgot");
    ASSERT_TRUE(test::pump_until([] { return calls_named(kOpenInBrowserCommand).size() == 3; }));
    EXPECT_EQ(read_page(view), busy_with("Signing you in\u2026"));

    auto opened = calls_named(kOpenInBrowserCommand);
    std::vector<json> args;
    for (const auto& call : opened) {
        args.push_back(call.args);
    }
    EXPECT_EQ(args, (std::vector<json>{{{"url", origin + "/login?mode=reset"}},
                                       {{"url", origin + "/login?mode=signup"}},
                                       {{"url", origin + "/login?mode=reset"}}}));
    // The links' own "#" target was not followed.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), page_url);
}

TEST_F(SignInPage, AnErrorEventShowsWhateverThePageIsDoing) {
    s_hold = {std::string(kSignInWithPasswordCommand)};
    auto* view = open_sign_in_page();
    ASSERT_NE(view, nullptr);

    // Nothing pending: still shown.
    ASSERT_TRUE(account::emit_sign_in_error(shell(), "Your session has ended. Sign in again."));
    ASSERT_TRUE(test::pump_until([&] { return !read_page(view).error_hidden; }, 5s));
    EXPECT_EQ(read_page(view), ready_with("Your session has ended. Sign in again."));

    // Signing in: back to ready with the event's text; an empty text gets the general message.
    submit(view, "ada@example.com", "pw");
    ASSERT_NE(wait_for_held(kSignInWithPasswordCommand), nullptr);
    ASSERT_TRUE(shell().emit(std::string(account::kSignInErrorEvent), json("")));
    ASSERT_TRUE(test::pump_until([&] { return !read_page(view).submit_disabled; }, 5s));
    EXPECT_EQ(read_page(view), ready_with("Something went wrong. Try again."));
}

}  // namespace
}  // namespace zelo::app
