#include "base/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelo {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct ParseCase {
    const char* name;
    std::string input;
    std::vector<FormPair> pairs;
};

TEST(FormUrlencodedParse, SplitsDecodesAndReplacesInvalidUtf8) {
    const ParseCase cases[] = {
        {"pairs in order, names repeat", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"split at the first =", "a=b=c", {{"a", "b=c"}}},
        {"empty name", "=x", {{"", "x"}}},
        {"no = means empty value", "flag", {{"flag", ""}}},
        {"empty sequences skipped", "&&a=1&&", {{"a", "1"}}},
        {"only separators", "&&", {}},
        {"plus is space, %2B is plus", "a+b=c+d&e=%2B", {{"a b", "c d"}, {"e", "+"}}},
        {"bad escapes stay literal", "%zz=%4&%=1", {{"%zz", "%4"}, {"%", "1"}}},
        {"escaped UTF-8", "q=%C3%A9t%C3%A9", {{"q", "\xC3\xA9t\xC3\xA9"}}},
        {"escaped invalid UTF-8", "q=%FF%C3", {{"q", kReplacement + kReplacement}}},
        {"truncated sequence is one replacement", "q=%E2%98x", {{"q", kReplacement + "x"}}},
        {"raw invalid byte", "q=a\xFF", {{"q", "a" + kReplacement}}},
        {"escaped NUL kept", "q=%00", {{"q", std::string(1, '\0')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_form_urlencoded(c.input), c.pairs);
    }
}

TEST(FormUrlencodedParse, NextQueryPairWalksOnePairAtATime) {
    std::string_view rest = "&a=1&&b+c=%41&";
    auto first = next_query_pair(rest);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, FormPair("a", "1"));
    EXPECT_EQ(rest, "&b+c=%41&");
    auto second = next_query_pair(rest);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, FormPair("b c", "A"));
    EXPECT_FALSE(next_query_pair(rest));
    EXPECT_TRUE(rest.empty());
}

struct SerializeCase {
    const char* name;
    std::vector<FormPair> pairs;
    std::string text;
};

TEST(FormUrlencodedSerialize, EncodesEverythingButAlphanumericsAndStarDashDotUnderscore) {
    const SerializeCase cases[] = {
        {"nothing", {}, ""},
        {"empty pair", {{"", ""}}, "="},
        {"space is plus, tilde is escaped", {{"a b", "~"}}, "a+b=%7E"},
        {"kept as they are", {{"AZaz09", "*-._"}}, "AZaz09=*-._"},
        {"separators escaped", {{"&=", "+%"}}, "%26%3D=%2B%25"},
        {"other ASCII escaped", {{"!'()", "/?#[]"}}, "%21%27%28%29=%2F%3F%23%5B%5D"},
        {"UTF-8 bytes escaped upper-case", {{"\xC3\xA9", "\xE2\x82\xAC"}}, "%C3%A9=%E2%82%AC"},
        {"pairs joined by &", {{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serialize_form_urlencoded(c.pairs), c.text);
        // Every pair of valid UTF-8 survives a round trip.
        EXPECT_EQ(parse_form_urlencoded(c.text), c.pairs);
    }
}

TEST(FormUrlencodedSerialize, AppendWritesBytesAsTheyAre) {
    std::string out = "x=";
    append_form_urlencoded(out, std::string("a\0\xFF", 3));
    EXPECT_EQ(out, "x=a%00%FF");
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
    EXPECT_EQ(percent_decode("%41%62"), "Ab");
    EXPECT_EQ(percent_decode("%%41"), "%A");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%g1%"), "%g1%");
    EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
    EXPECT_EQ(percent_decode("+"), "+");
}

}  // namespace
}  // namespace zelo
