// The page bridge protocol's native side: reading relay messages, answering, event names, launch links.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "shell/command.hpp"
#include "shell/deep_link.hpp"
#include "shell/page_bridge.hpp"

namespace zelo::shell {
namespace {

// A message must be a JSON object with string label, url and cmd members. args is copied as given
// and becomes an empty object when absent.
TEST(PageBridge, ReadsRelayMessagesAndRefusesMalformedOnes) {
    auto good = parse_bridge_message(
        R"({"label":"main","url":"zelo-app://localhost/index.html","cmd":"x","args":{"a":1}})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->window_label, "main");
    EXPECT_EQ(good->page_url, "zelo-app://localhost/index.html");
    EXPECT_EQ(good->command, "x");
    EXPECT_EQ(good->args, (nlohmann::json{{"a", 1}}));

    auto no_args = parse_bridge_message(R"({"label":"main","url":"u","cmd":"x"})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->args, nlohmann::json::object());

    // In order, the refused inputs are: empty text, an array, truncated JSON, a missing cmd, a
    // label that is a number, a repeated key, and a string with a byte that is not valid UTF-8. A
    // repeated key is refused outright; neither value wins.
    for (const char* bad :
         {"", "[]", "{", R"({"label":"main","url":"u"})", R"({"label":1,"url":"u","cmd":"x"})",
          R"({"label":"main","url":"u","cmd":"x","cmd":"y"})",
          "{\"label\":\"m\xff\",\"url\":\"u\",\"cmd\":\"x\"}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_bridge_message(bad));
    }
}

// The reply object has ok true for Resolve and false for Reject, and carries the value unchanged,
// a null included.
TEST(PageBridge, RepliesCarryTheValueAsGiven) {
    EXPECT_EQ(bridge_reply_text(ReplyKind::Resolve, nullptr), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge_reply_text(ReplyKind::Reject, "Command x not found"),
              R"({"ok":false,"value":"Command x not found"})");
}

// The relay embeds its label as a JSON string literal: the quote is escaped and the closing script
// tag stays text inside the literal.
TEST(PageBridge, RelayCarriesItsLabelAsAJsonString) {
    auto relay = bridge_relay_script("we\"ird</script>");
    EXPECT_NE(relay.find(R"(var LABEL = "we\"ird</script>";)"), std::string::npos);
    EXPECT_NE(relay.find("window.webkit.messageHandlers.zelo"), std::string::npos);
    // The event call is encoded twice. The text between the first '(' and the last ')' is a JSON
    // string, and that string's content is the JSON object with event and payload. This is why
    // read_json runs twice.
    auto event = bridge_event_script("zelo://sign-in-error", "It's \"bad\"");
    auto open = event.find('(');
    auto close = event.rfind(')');
    auto inner = read_json(event.substr(open + 1, close - open - 1));
    ASSERT_TRUE(inner && inner->is_string());
    auto message = read_json(inner->get<std::string>());
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (nlohmann::json{{"event", "zelo://sign-in-error"}, {"payload", "It's \"bad\""}}));
}

// Accepted names hold only ASCII letters, digits, hyphens, underscores, slashes and colons. A
// space, a dot, a non-ASCII letter or a control character makes a name invalid, and so does the
// empty name.
TEST(PageBridge, EventNames) {
    for (const char* ok : {"zelo://sign-in-error", "deep-link://new-url", "a_b-c/d:e", "X9"}) {
        EXPECT_TRUE(is_valid_event_name(ok)) << ok;
    }
    for (const char* bad : {"", "a b", "a.b", "é", "x\n"}) {
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
    }
}

// The sink records every answer in order, so the test can count them.
TEST(CommandReply, AnswersOnceAndRejectsWhenDroppedUnanswered) {
    std::vector<std::pair<ReplyKind, nlohmann::json>> sent;
    auto sink = [&](ReplyKind kind, nlohmann::json value) { sent.emplace_back(kind, std::move(value)); };
    {
        CommandReply reply("a", sink);
        reply.resolve(1);
        // Only the first answer is sent; this late reject is dropped.
        reply.reject("late");
        EXPECT_TRUE(reply.answered());
    }
    {
        CommandReply reply("b", sink);
        // Moving passes the duty to answer to moved. The moved-from reply sends nothing when
        // destroyed, so exactly one Reject for "b" arrives.
        CommandReply moved = std::move(reply);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(ReplyKind::Resolve, nlohmann::json(1)));
    EXPECT_EQ(sent[1], std::make_pair(ReplyKind::Reject, nlohmann::json("Command b produced no reply")));
}

// A link is taken only when exactly one argument follows the program path. Its scheme must equal a
// configured scheme, ignoring case. A scheme that merely starts with a configured one, such as the
// "x"-suffixed case, is refused. The scheme comes back lowercased and the rest of the link
// unchanged. An empty argument list, with no program path, gives no link.
TEST(LaunchLink, OnlyThePathAndOneLinkOnAConfiguredScheme) {
    std::vector<std::string> schemes{"zeloai", "com.googleusercontent.apps.1-abc"};
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    };
    std::vector<Case> cases{
        {{"/bin/zelo", "zeloai://dashboard/x"}, "zeloai://dashboard/x"},
        {{"/bin/zelo", "ZeloAI://Open"}, "zeloai://Open"},
        {{"/bin/zelo", "com.googleusercontent.apps.1-abc:/oauth2redirect?code=1"},
         "com.googleusercontent.apps.1-abc:/oauth2redirect?code=1"},
        {{"/bin/zelo"}, std::nullopt},
        {{"/bin/zelo", "zeloai://a", "zeloai://b"}, std::nullopt},
        {{"/bin/zelo", "https://example.com/"}, std::nullopt},
        {{"/bin/zelo", "not a url"}, std::nullopt},
        {{"/bin/zelo", "zeloaix://a"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // back() on an empty vector is undefined, so the empty case is traced as "(none)".
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        EXPECT_EQ(launch_link_from_arguments(c.args, schemes), c.link);
    }
}

}  // namespace
}  // namespace zelo::shell
