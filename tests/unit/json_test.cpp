/*
 * Tests a JSON reader and writer built on nlohmann::json. write_json turns a value into compact
 * text with keys in unsigned byte order, invalid UTF-8 replaced by U+FFFD and non-finite or binary
 * values written as null. read_json parses strictly and returns either the value or a JsonError
 * holding a message and a byte offset. The typed lookup helpers and count_top_level_keys are
 * tested on text that read_json has produced or on raw text. The round-trip test ties the writer
 * to the reader: reading written text gives the value back, and writing it again gives the same
 * text.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zelo {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// U+FFFD, the replacement character, encoded as UTF-8; the writer puts one in for each bad
// sequence it finds.
const std::string kFffd = "\xEF\xBF\xBD";

// Joins times copies of part, giving an empty string when times is zero; used to build deeply
// nested input.
std::string repeat(std::string_view part, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out.append(part);
    }
    return out;
}

// One writer case; name goes into SCOPED_TRACE so that a failure says which case broke, and
// expected is the exact text, byte for byte.
struct WriteCase {
    const char* name;
    json value;
    std::string expected;
};

TEST(WriteJson, WritesCanonicalCompactText) {
    // Keys sort by unsigned bytes: "" first, then "B" (0x42) before "a" (0x61), "aa" after "a",
    // and "\xC3\xA9" last since 0xC3 is above 'z'. 1.0 keeps ".0" so it reads back as a double and
    // not as an integer.
    const WriteCase cases[] = {
        {"scalars", json::array({nullptr, true, false, 0, "x"}), R"([null,true,false,0,"x"])"},
        {"keys in unsigned byte order",
         json{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"z", 5}, {"", 6}, {"aa", 7}},
         "{\"\":6,\"B\":3,\"a\":2,\"aa\":7,\"b\":1,\"z\":5,\"\xC3\xA9\":4}"},
        {"nested without white space", json{{"o", {{"k", json::array({1, json::array(), json::object()})}}}},
         R"({"o":{"k":[1,[],{}]}})"},
        {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {"other controls as lower-case \\u00xx", "\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
        {"DEL written as itself", "\x7f", "\"\x7f\""},
        {"solidus not escaped", "a/b</script>", R"("a/b</script>")"},
        {"non-ASCII as itself", "\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"invalid UTF-8 replaced", "a\xE2\x82z\xFF", "\"a" + kFffd + "z" + kFffd + "\""},
        {"lone surrogate bytes replaced", "\xED\xA0\x80", "\"" + kFffd + kFffd + kFffd + "\""},
        {"u64 max", json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {"i64 min", json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {"negative int", json(-42), "-42"},
        {"double keeps a fraction", json(1.0), "1.0"},
        {"negative zero double", json(-0.0), "-0.0"},
        {"shortest double", json(0.1), "0.1"},
        {"large double", json(1e300), "1e+300"},
        {"small double", json(1.5e-7), "1.5e-07"},
        {"double needing 17 digits", json(0.30000000000000004), "0.30000000000000004"},
        {"NaN has no JSON form", json(std::nan("")), "null"},
        {"infinity has no JSON form", json(-std::numeric_limits<double>::infinity()), "null"},
        {"binary has no JSON form", json::binary({1, 2}), "null"},
    };
    for (const auto& c : cases) {
        // The trace covers every expectation in this iteration, so a failure shows the case name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_json(c.value), c.expected);
    }
}

TEST(WriteJson, InvalidKeysAreRepairedAndReordered) {
    // A lone "\xC3" sorts before "\xC3\xA9" but its replacement U+FFFD (EF BF BD) sorts after it;
    // "\xFE" and "\xFF" both become U+FFFD too, and only the first of the equal keys is written.
    const json value{{"\xC3\xA9", 1}, {"\xC3", 2}, {"\xFF", 3}, {"\xFE", 4}, {"a\x80", 5}};
    // "a\x80" becomes "a" plus U+FFFD and sorts first ('a' is 0x61); "\xC3\xA9" comes next and the
    // bare U+FFFD (starting 0xEF) comes last, holding the value of "\xC3", the first key that
    // became it.
    EXPECT_EQ(write_json(value), "{\"a" + kFffd + "\":5,\"\xC3\xA9\":1,\"" + kFffd + "\":2}");
    // The reader rejects duplicate keys by default, so this shows that no two written keys are
    // equal after repair.
    EXPECT_TRUE(read_json(write_json(value)).has_value());
}

TEST(WriteJsonString, AppendsOneLiteralWithTheSameEscaping) {
    std::string out = "x=";
    // The literal is appended to what out already holds; the lone "\xC0" is replaced the same way
    // write_json replaces it.
    write_json_string(out, "a\"b\n\x01\xC3\xA9/\xC0");
    EXPECT_EQ(out, "x=\"a\\\"b\\n\\u0001\xC3\xA9/" + kFffd + "\"");
    // Skips the "x=" prefix to show that the appended literal equals write_json of the same string
    // value.
    EXPECT_EQ(out.substr(2), write_json(json("a\"b\n\x01\xC3\xA9/\xC0")));
}

// Where the writer agrees with nlohmann's dump(): valid UTF-8 and no doubles. The writer exists for the
// places where dump() does not do what we need: it throws on invalid UTF-8 unless asked to replace, and
// writes files through a string escaper that nlohmann does not offer.
TEST(WriteJson, MatchesNlohmannDumpOnValidText) {
    // Covers a non-ASCII key, an upper-case key, a raw solidus, a control character, a four-byte
    // character, a quote and a backslash, all valid UTF-8.
    const json value{{"k\xC3\xA9y", {1, -2, "a/\x1f\xF0\x9F\x98\x80\"\\"}}, {"B", nullptr}, {"a", true}};
    EXPECT_EQ(write_json(value), value.dump());
    // nlohmann's dump() with its default error handler throws type_error on invalid UTF-8, where
    // write_json replaces the bytes.
    EXPECT_THROW((void)json("\xFF").dump(), json::type_error);
}

struct ReadCase {
    const char* name;
    std::string text;
    json expected;
};

TEST(ReadJson, AcceptsValidText) {
    // Underflow gives a zero, unlike overflow (1e400), which the reject cases show is an error.
    const ReadCase cases[] = {
        {"surrounding space, tab, LF, CR", " \t\n\r{\"a\" : [1 , 2]}\r\n\t ", json{{"a", {1, 2}}}},
        {"scalar at top level", "\"x\"", json("x")},
        {"literals", "[true,false,null]", json::array({true, false, nullptr})},
        {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\u0000")", json("\"\\/\b\f\n\r\t\xC3\xA9"s + '\0')},
        {"surrogate pair escape", R"("\ud83d\uDE00")", json("\xF0\x9F\x98\x80")},
        {"raw UTF-8", "\"\xC3\xA9\xF0\x9F\x98\x80\"", json("\xC3\xA9\xF0\x9F\x98\x80")},
        {"NUL escaped inside a string", R"(["a\u0000b"])", json::array({"a\0b"s})},
        {"underflow reads as zero", "[1e-400,-1e-400]", json::array({0.0, -0.0})},
        {"denormal", "4.9e-324", json(4.9e-324)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read_json(c.text);
        // The streamed message is only evaluated when the assertion fails, so error() is only
        // called when there is no value.
        ASSERT_TRUE(result.has_value()) << result.error().to_text();
        EXPECT_EQ(*result, c.expected);
    }
}

// offset is the byte at which the reader reports the problem, counted from the start of text.
struct RejectCase {
    const char* name;
    std::string text;
    size_t offset;
    const char* message;
};

TEST(ReadJson, RejectsWithOffsetAndReason) {
    const RejectCase cases[] = {
        {"empty text", "", 0, "empty text"},
        {"only white space", " \n", 2, "no value, only white space"},
        {"byte order mark", "\xEF\xBB\xBF{}", 0, "byte order mark before the value"},
        {"trailing text", "{} x", 3, "text after the value"},
        {"two values", "1 2", 2, "text after the value"},
        {"NUL after the value", "1\0"s, 1, "NUL byte after the value"},
        {"NUL inside an array", "[1,\0]"s, 3, "NUL byte outside a string"},
        {"line comment", "// c\n1", 0, "comments are not allowed"},
        {"block comment in array", "[1,/*c*/2]", 3, "comments are not allowed"},
        {"single quotes", "['a']", 1, "strings need double quotes"},
        {"trailing comma in array", "[1,]", 3, "expected a value"},
        {"trailing comma in object", "{\"a\":1,}", 7, "expected a string key"},
        {"missing comma", "[1 2]", 3, "expected ',' or ']'"},
        {"unquoted key", "{a:1}", 1, "expected a string key"},
        {"missing colon", "{\"a\" 1}", 5, "expected ':' after a key"},
        {"unterminated array", "[1,2", 4, "unexpected end of text in an array"},
        {"unterminated object", "{\"a\":1", 6, "unexpected end of text in an object"},
        {"unterminated string", "\"abc", 4, "unterminated string"},
        {"invalid UTF-8 in a string", "[\"ab\xFF\"]", 4, "invalid UTF-8 in a string"},
        {"overlong UTF-8", "\"a\xC0\xAF\"", 2, "invalid UTF-8 in a string"},
        {"surrogate bytes", "\"\xED\xA0\x80\"", 1, "invalid UTF-8 in a string"},
        {"truncated UTF-8 before quote", "\"\xE2\x82\"", 1, "invalid UTF-8 in a string"},
        {"invalid UTF-8 outside strings", "\xC3\xA9", 0, "unexpected character, expected a value"},
        {"raw control character", "\"a\tb\"", 2, "control character in a string must be escaped"},
        {"lone high surrogate", R"("x\ud800")", 2, "lone surrogate escape"},
        {"high surrogate then letter", R"("\ud800x")", 1, "lone surrogate escape"},
        {"high surrogate then BMP escape", R"("\ud800\u0041")", 1, "lone surrogate escape"},
        {"lone low surrogate", R"("\udc00\ud800")", 1, "lone surrogate escape"},
        {"short \\u escape", R"("\u12")", 5, "invalid \\u escape, expected four hex digits"},
        {"unknown escape", R"("\x41")", 1, "invalid escape in a string"},
        {"duplicate key", R"({"a":1,"b":{},"a":2})", 14, "duplicate key in an object"},
        {"duplicate key nested", R"([{"k":[],"k":[]}])", 9, "duplicate key in an object"},
        {"bad literal", "[tru]", 1, "invalid literal"},
        {"upper-case literal", "True", 0, "unexpected character, expected a value"},
        {"leading zero", "01", 1, "text after the value"},
        {"plus sign", "+1", 0, "unexpected character, expected a value"},
        {"bare minus", "-", 1, "invalid number"},
        {"fraction without digits", "1.", 2, "invalid number, expected digits after '.'"},
        {"leading dot", ".5", 0, "unexpected character, expected a value"},
        {"exponent without digits", "1e+", 3, "invalid number, expected exponent digits"},
        {"number too large", "[1e400]", 1, "number out of range"},
        {"integer too large for a double", "-" + std::string(400, '9'), 0, "number out of range"},
        {"NaN", "NaN", 0, "unexpected character, expected a value"},
        {"form feed is not white space", "\f1", 0, "unexpected character, expected a value"},
        {"too deep", std::string(kJsonMaxDepth + 1, '['), kJsonMaxDepth, "nesting deeper than 512 levels"},
        {"too deep in objects", repeat(R"({"a":)", kJsonMaxDepth + 1), kJsonMaxDepth * 5,
         "nesting deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read_json(c.text);
        // When the reader wrongly accepts, the message shows what it read; it is only evaluated in
        // that case.
        ASSERT_FALSE(result.has_value()) << write_json(*result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().offset, c.offset);
    }
}

TEST(ReadJson, DepthLimitIsExact) {
    // Exactly kJsonMaxDepth levels are accepted while one more is rejected above, so the limit
    // includes its own level.
    const auto at_limit = read_json(repeat("[", kJsonMaxDepth) + repeat("]", kJsonMaxDepth));
    EXPECT_TRUE(at_limit.has_value());
    // Far beyond any stack: the reader stops at the limit instead of recursing.
    const std::string text = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const auto result = read_json(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().offset, kJsonMaxDepth);
}

TEST(ReadJson, DuplicateKeysKeepLastWhenAsked) {
    // With KeepLast the later "a" replaces the earlier value whole: "x" is gone and nothing is
    // merged.
    const auto result = read_json(R"({"a":{"x":[1,2]},"b":0,"a":{"y":3}})", DuplicateKeys::KeepLast);
    ASSERT_TRUE(result.has_value()) << result.error().to_text();
    EXPECT_EQ(*result, (json{{"a", {{"y", 3}}}, {"b", 0}}));
    // The same key written through different escapes is the same key.
    EXPECT_FALSE(read_json(R"({"\u00e9":1,"é":2})").has_value());
}

// Non-negative integers are unsigned, negative ones (and "-0") signed, anything with '.' or an
// exponent is a double, and integers beyond either 64-bit range fall back to double.
TEST(ReadJson, NumbersKeepNlohmannKinds) {
    const std::string text =
        "[0,-0,-1,1.0,1e3,18446744073709551615,18446744073709551616,"
        "-9223372036854775808,-9223372036854775809]";
    const auto result = read_json(text);
    ASSERT_TRUE(result.has_value()) << result.error().to_text();
    const json& a = *result;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
    EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
    EXPECT_TRUE(a[3].is_number_float());
    EXPECT_TRUE(a[4].is_number_float());
    EXPECT_TRUE(a[5].is_number_unsigned());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_EQ(a[7].get<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_TRUE(a[8].is_number_float());
    // Same kinds and values as nlohmann's own parser.
    const json theirs = json::parse(text);
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].type(), theirs[i].type());
        EXPECT_EQ(a[i], theirs[i]);
    }
}

// json_u64 yields a number only for the unsigned integer kind: "-0" reads as signed, "1.0" and
// "1e3" as doubles, 2^64 overflows to a double, and strings, booleans and null never qualify.
TEST(JsonU64, OnlyPlainDigitsThatFitQualify) {
    const struct {
        const char* text;
        std::optional<uint64_t> expected;
    } cases[] = {
        {"0", 0u},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"42", 42u},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = read_json(c.text);
        // Each text must parse, so that only json_u64 decides the outcome.
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(json_u64(*value), c.expected);
    }
}

// json_string finds a string member of the object it is given, not of nested objects, and gives
// nullopt for a missing key, a non-string member or a non-object. json_object_member gives nullptr
// for a non-object such as an array.
TEST(JsonMembers, FindTypedMembers) {
    const auto answer = read_json(R"({"token":"abc","expires":3600,"nested":{"token":1}})");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json_string(*answer, "token"), "abc");
    EXPECT_EQ(json_string(*answer, "expires"), std::nullopt);
    EXPECT_EQ(json_string(*answer, "missing"), std::nullopt);
    ASSERT_NE(json_object_member(*answer, "expires"), nullptr);
    EXPECT_EQ(json_u64(*json_object_member(*answer, "expires")), 3600u);
    const json* nested = json_object_member(*answer, "nested");
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(json_string(*nested, "token"), std::nullopt);
    EXPECT_EQ(json_object_member(json::array({1}), "0"), nullptr);
    EXPECT_EQ(json_string(json("token"), "token"), std::nullopt);
}

// Each value must survive write, read and write again, with the second text equal to the first;
// this covers integer limits, negative zero, the smallest denormal and the largest double.
TEST(JsonRoundTrip, ReadOfWriteGivesTheValueBack) {
    const json values[] = {
        json{{"name", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
             {"list", {1, -2, 2.5, nullptr, false}},
             {"empty", json::object()}},
        json("\x01\"\\/\x7f\n"),
        json::array({std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(), 1e-300, 1.0}),
        json::array({5e-324, std::numeric_limits<double>::max(), -0.0, 123456789.125}),
    };
    for (const auto& value : values) {
        const std::string text = write_json(value);
        SCOPED_TRACE(text);
        const auto back = read_json(text);
        ASSERT_TRUE(back.has_value()) << back.error().to_text();
        EXPECT_EQ(*back, value);
        EXPECT_EQ(write_json(*back), text);
    }
}

TEST(JsonTopLevelKeys, CountsOnlyMembersOfTheOutermostObjectByTheirDecodedName) {
    struct Case {
        const char* text;
        size_t count;
    };
    const Case cases[] = {
        {R"({"k":1})", 1},
        {R"({"k":1,"k":2})", 2},
        {R"({"\u006b":1,"k":2})", 2},
        {R"({"a":{"k":1,"k":2},"b":["k"]})", 0},
        {R"({"a":{"k":1},"k":{"k":3}})", 1},
        {R"([{"k":1}])", 0},
        {R"("k")", 0},
        {R"({"kk":1,"K":2})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(count_top_level_keys(c.text, "k"), c.count);
    }
}

TEST(JsonError, ToTextNamesTheOffset) {
    // to_text appends " at byte " and the offset to the message.
    EXPECT_EQ((JsonError{"text after the value", 7}).to_text(), "text after the value at byte 7");
}

}  // namespace
}  // namespace zelo
