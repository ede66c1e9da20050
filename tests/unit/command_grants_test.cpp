// The program's command grants and the shell's check of page calls against them: which page, in which window,
// may call which command, and with which refusal text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/command_grants.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "shell/asset_origin.hpp"
#include "shell/command_grants.hpp"
#include "support/fake_shell.hpp"

namespace zelo::app {
namespace {

using nlohmann::json;
using shell::CallOrigin;
using shell::CallRoute;

// The sign-in page's URL as the asset origin builds it. Calls from it are made local by local_in.
const std::string kSignInPage = shell::app_page_url("index.html");
const std::string kDashboard = "https://app.example.com/dashboard";

// The third CallOrigin field is the local flag, and the label is the window label that grant
// patterns are matched against.
CallOrigin local_in(std::string label) {
    return CallOrigin{std::move(label), kSignInPage, true};
}
// Defaults to kDashboard and is never local. A later case passes a localhost URL with this flag
// and expects a refusal.
CallOrigin remote_in(std::string label, std::string url = kDashboard) {
    return CallOrigin{std::move(label), std::move(url), false};
}

// Every allowed key has the form "plugin:<group>|<command>", with one bar and a non-empty command.
// Each key holds one entry: local content, window "main", no web-view patterns, no scope. The 116
// keys split into 13 groups whose counts add up: 8+4+5+22+8+1+12+4+28+1+2+4+17 = 116.
TEST(CommandGrantsTable, GrantsTheDefaultSetsToLocalContentInMain) {
    const auto grants = make_command_grants();
    EXPECT_EQ(grants.allowed.size(), 116u);
    EXPECT_TRUE(grants.denied.empty());

    std::map<std::string, int> per_group;
    for (const auto& [key, entries] : grants.allowed) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(key.starts_with("plugin:"));
        const auto bar = key.find('|');
        ASSERT_NE(bar, std::string::npos);
        EXPECT_EQ(key.find('|', bar + 1), std::string::npos);
        EXPECT_GT(key.size(), bar + 1);
        // Seven is the length of "plugin:", so the substring is the group between the prefix and
        // the bar, e.g. "event" from "plugin:event|listen".
        ++per_group[key.substr(7, bar - 7)];

        ASSERT_EQ(entries.size(), 1u);
        const auto& entry = entries.front();
        EXPECT_EQ(entry.origin.kind, shell::GrantOrigin::Kind::Local);
        EXPECT_TRUE(entry.origin.url_patterns.empty());
        EXPECT_EQ(entry.window_patterns, std::vector<std::string>{"main"});
        EXPECT_TRUE(entry.webview_patterns.empty());
        EXPECT_FALSE(entry.scope);
    }
    const std::map<std::string, int> expected = {
        {"app", 8},       {"event", 4},   {"image", 5},         {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12},   {"webview", 4},       {"window", 28}, {"deep-link", 1},
        {"opener", 2},    {"updater", 4}, {"notification", 17},
    };
    EXPECT_EQ(per_group, expected);

    // What the sign-in page and the shell's services rely on, and what must stay out.
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url",
                            "plugin:deep-link|get_current", "plugin:window|title", "plugin:app|version"}) {
        EXPECT_EQ(grants.allowed.count(key), 1u) << key;
    }
    // Near misses: commands left out of the grants, a key with a trailing space, one without the
    // prefix, and a plain program command, which the table does not hold.
    for (const char* key :
         {"plugin:window|set_title", "plugin:window|close", "plugin:window|set_size",
          "plugin:opener|open_path", "plugin:event|listen ", "event|listen", "session_email"}) {
        EXPECT_EQ(grants.allowed.count(key), 0u) << key;
    }

    // The opener group's only scope admits URLs of these four schemes and denies nothing.
    ASSERT_EQ(grants.global_scopes.size(), 1u);
    const auto& opener = grants.global_scopes.at("opener");
    EXPECT_EQ(opener.allowed,
              (std::vector<json>{
                  {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
    EXPECT_TRUE(opener.denied.empty());
}

TEST(CommandGrantsTable, TheApplicationContextCarriesIt) {
    // The icon source reports failure for any size. Context creation must still succeed with it
    // and with empty pages. The context's grants must then equal a freshly built table in all
    // three parts.
    IconSource no_icon{0, 0, [](std::uint32_t, std::uint32_t) -> Expected<shell::RgbaImage, std::string> {
                           return make_unexpected(std::string("no icon"));
                       }};
    auto context = context_thread_main(shell::EmbeddedPages({}, {}, {}), no_icon);
    ASSERT_TRUE(context);
    const auto table = make_command_grants();
    EXPECT_EQ(context->grants.allowed, table.allowed);
    EXPECT_EQ(context->grants.denied, table.denied);
    EXPECT_EQ(context->grants.global_scopes, table.global_scopes);
}

TEST(CommandGrantsCheck, OutcomesWithTheProgramsTable) {
    // The program's table routes granted shell commands from local content in "main" to the shell,
    // and plain names from local content in any window to the program. It refuses every case here
    // from a remote page, since its entries are all local. Window labels match exactly, so "Main",
    // "main " and "main2" are refused.
    const auto grants = make_command_grants();
    struct Case {
        const char* name;
        CallOrigin origin;
        std::string command;
        Expected<CallRoute, std::string> outcome;
    };
    // Builds the exact refusal text the check returns, wrapped as an unexpected value so it
    // compares directly with the outcome.
    auto refused = [](const std::string& command) {
        return make_unexpected("Command " + command + " not allowed by ACL");
    };
    const Case cases[] = {
        {"listen from the sign-in page in main", local_in("main"), "plugin:event|listen", CallRoute::Shell},
        {"an opener command from the sign-in page", local_in("main"), "plugin:opener|open_url",
         CallRoute::Shell},
        {"listen from the dashboard in main", remote_in("main"), "plugin:event|listen",
         refused("plugin:event|listen")},
        {"session_email from the sign-in page", local_in("main"), "session_email", CallRoute::Program},
        {"session_email from the dashboard", remote_in("main"), "session_email", refused("session_email")},
        {"sign_in_with_password from a remote page", remote_in("main", "http://127.0.0.1:8080/index.html"),
         "sign_in_with_password", refused("sign_in_with_password")},
        {"a remote page on the asset host's name", remote_in("main", "https://localhost/index.html"),
         "google_available", refused("google_available")},
        {"set_title is not granted", local_in("main"), "plugin:window|set_title",
         refused("plugin:window|set_title")},
        {"open_path is not granted", local_in("main"), "plugin:opener|open_path",
         refused("plugin:opener|open_path")},
        {"an unknown shell command", local_in("main"), "plugin:event|listen2",
         refused("plugin:event|listen2")},
        {"the bare prefix", local_in("main"), "plugin:", refused("plugin:")},
        {"local page in a page window: listen", local_in("page-1"), "plugin:event|listen",
         refused("plugin:event|listen")},
        {"local page in a popup window: listen", local_in("popup-2"), "plugin:event|listen",
         refused("plugin:event|listen")},
        {"local page in a page window: session_email", local_in("page-1"), "session_email",
         CallRoute::Program},
        {"local page in a popup window: google_available", local_in("popup-2"), "google_available",
         CallRoute::Program},
        {"label Main", local_in("Main"), "plugin:event|listen", refused("plugin:event|listen")},
        {"label with a trailing space", local_in("main "), "plugin:event|listen",
         refused("plugin:event|listen")},
        {"label xmain", local_in("xmain"), "plugin:event|listen", refused("plugin:event|listen")},
        {"label main2", local_in("main2"), "plugin:event|listen", refused("plugin:event|listen")},
        {"empty label", local_in(""), "plugin:event|listen", refused("plugin:event|listen")},
        // The check lets it through; the dispatcher then does not know it (below).
        {"an unknown plain name from the sign-in page", local_in("main"), "Sign_out", CallRoute::Program},
        {"an unknown plain name from a remote page", remote_in("main"), "Sign_out", refused("Sign_out")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::check_page_call(grants, c.origin, c.command), c.outcome);
    }
}

TEST(CommandGrantsCheck, AnUnknownPlainNamePassesTheCheckAndIsNotFoundByTheDispatcher) {
    const auto grants = make_command_grants();
    // "sign_out " with its trailing space is no known command. Yet it passes the check, because
    // plain names from local content are routed to the program without a table lookup.
    ASSERT_EQ(shell::check_page_call(grants, local_in("main"), "sign_out "), CallRoute::Program);
    test::FakeShell fake;
    std::vector<json> answers;  // outlives the call, whose reply answers when it goes
    shell::CommandCall call;
    call.name = "sign_out ";
    call.origin = local_in("main");
    call.reply =
        shell::CommandReply(call.name, [&](shell::ReplyKind, json value) { answers.push_back(value); });
    // dispatch_command returns false for the unknown name, makes no call through the fake shell
    // and sends no answer.
    EXPECT_FALSE(dispatch_command(fake, call));
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(fake.calls.empty());
    // Left unanswered, the shell answers with its own not-found text (the backend's tests show that text).
    EXPECT_FALSE(call.reply.answered());
}

// The check itself, with tables other than the program's: patterns, denials and remote entries.
TEST(CommandGrantsCheck, PatternsDenialsAndRemoteEntries) {
    // A hand-built table covering several kinds of entry. It has "page-*" windows for local
    // content and a remote entry for one URL pattern in "main". It also has a web-view pattern, a
    // remote entry for any window on loopback HTTP with a port, and denials for one shell command
    // and one plain name.
    shell::CommandGrants grants;
    grants.allowed["plugin:event|listen"] = {
        {shell::GrantOrigin::local(), {"page-*"}, {}, std::nullopt},
        {shell::GrantOrigin::remote({"https://app.example.com/*"}), {"main"}, {}, std::nullopt},
    };
    grants.allowed["plugin:event|emit"] = {{shell::GrantOrigin::local(), {}, {"tool*bar"}, std::nullopt}};
    grants.allowed["report"] = {
        {shell::GrantOrigin::remote({"http://127.0.0.1:*/*"}), {"*"}, {}, std::nullopt}};
    grants.allowed["plugin:updater|check"] = {{shell::GrantOrigin::local(), {"main"}, {}, std::nullopt}};
    grants.denied["plugin:updater|check"] = {{shell::GrantOrigin::local(), {"other"}, {}, std::nullopt}};
    grants.denied["session_email"] = {{shell::GrantOrigin::local(), {"main"}, {}, std::nullopt}};

    struct Case {
        const char* name;
        CallOrigin origin;
        std::string command;
        bool allowed;
    };
    const Case cases[] = {
        {"glob window pattern", local_in("page-12"), "plugin:event|listen", true},
        {"glob needs its prefix", local_in("popup-1"), "plugin:event|listen", false},
        {"glob matches an empty rest", local_in("page-"), "plugin:event|listen", true},
        {"remote entry, matching URL", remote_in("main", "https://app.example.com/dashboard"),
         "plugin:event|listen", true},
        {"remote entry, other host", remote_in("main", "https://app.example.com.evil/x"),
         "plugin:event|listen", false},
        {"remote entry, other window", remote_in("page-1", "https://app.example.com/x"),
         "plugin:event|listen", false},
        {"remote entry never covers local content", local_in("main"), "plugin:event|listen", false},
        {"web view pattern", local_in("tool-side-bar"), "plugin:event|emit", true},
        {"web view pattern, no match", local_in("toolbar-2"), "plugin:event|emit", false},
        {"a plain name from a remote page needs a remote entry",
         remote_in("w1", "http://127.0.0.1:4000/a.html"), "report", true},
        {"remote entry pattern on another origin", remote_in("w1", "https://127.0.0.1/a.html"), "report",
         false},
        // A denial whose origin covers the page wins, whatever window it names.
        {"denied for local content", local_in("main"), "plugin:updater|check", false},
        // Plain names from local content never look at the table.
        {"plain names from local content skip the table", local_in("main"), "session_email", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = shell::check_page_call(grants, c.origin, c.command);
        EXPECT_EQ(outcome.has_value(), c.allowed);
        if (!outcome) {
            // Every refusal, whichever table entry caused it, carries the same text built from the
            // command name.
            EXPECT_EQ(outcome.error(), "Command " + c.command + " not allowed by ACL");
        }
    }
}

// label_matches compares the whole label. "*" stands for any run of characters, including none.
// Every other character, "?" and "[" among them, matches only itself, case included. "*-1" needs
// the label to end in "-1", so "popup-11" fails, and "a*b*c" needs a final "c", so "aXbYc-" fails.
TEST(CommandGrantsCheck, LabelPatterns) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main ", false},
        {"main", "xmain", false},
        {"main", "main2", false},
        {"main", "", false},
        {"", "", true},
        {"*", "", true},
        {"*", "anything", true},
        {"page-*", "page-1", true},
        {"page-*", "popup-1", false},
        {"*-1", "popup-1", true},
        {"*-1", "popup-11", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYc-", false},
        {"**", "x", true},
        {"?", "x", false},
        {"[m]ain", "main", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
        EXPECT_EQ(shell::label_matches(c.pattern, c.label), c.matches);
    }
}

// The opener's scope of the program's table: the four schemes pass, with their separators; a denied pattern
// wins over an allowed one.
TEST(CommandGrantsCheck, OpenerScope) {
    const auto grants = make_command_grants();
    const auto& scope = grants.global_scopes.at("opener");
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/a?b=1", true},  {"http://127.0.0.1:8080/", true},
        {"mailto:someone@example.com", true}, {"tel:+15551234", true},
        {"https:example.com", false},         {"HTTPS://example.com", false},
        {"file:///etc/passwd", false},        {"javascript:alert(1)", false},
        {"zeloai://settings", false},         {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(shell::scope_allows(scope, "url", c.url), c.allowed);
        EXPECT_FALSE(shell::scope_allows(scope, "path", c.url));
    }
    auto narrowed = scope;
    narrowed.denied.push_back(json{{"url", "https://blocked.example/*"}});
    EXPECT_FALSE(shell::scope_allows(narrowed, "url", "https://blocked.example/x"));
    EXPECT_TRUE(shell::scope_allows(narrowed, "url", "https://open.example/x"));
}

}  // namespace
}  // namespace zelo::app
