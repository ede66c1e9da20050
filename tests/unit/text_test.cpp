/*
 * Checks the text helpers: repairing ill-formed UTF-8, counting and converting UTF-16 units,
 * decoding and encoding code points, splitting and trimming on Unicode white space, hex digit
 * values and ASCII case. Most tests loop over a table of cases, with SCOPED_TRACE naming the case
 * that fails. Several checks tie the functions to each other: encode_utf16 must yield exactly
 * utf16_length units, decode_utf16 of that encoding must equal utf8_replace_invalid of the input,
 * and is_valid_utf8 must hold exactly when replacement leaves the input unchanged.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace zelo {
namespace {

// The name only labels the trace; for a well-formed input, expected is the input itself.
struct ReplaceCase {
    const char* name;
    std::string input;
    std::string expected;
};

// A cut-off but otherwise valid prefix becomes a single fffd, while bytes that cannot belong to
// any sequence each become one: the two-byte "truncated three-byte" input gives one fffd,
// "overlong two-byte" gives two, "surrogate" three and "above U+10FFFF" four.
TEST(Utf8ReplaceInvalid, ReplacesMaximalSubparts) {
    const std::string fffd = "\xEF\xBF\xBD";
    const ReplaceCase cases[] = {
        {"ascii", "abc", "abc"},
        {"two-byte", "\xC3\xA9", "\xC3\xA9"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + fffd + "z"},
        {"truncated three-byte is one replacement", "\xE2\x82z", fffd + "z"},
        {"truncated at end", "x\xF0\x9F\x98", "x" + fffd},
        {"overlong two-byte", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"byte FF", "\xFF", fffd},
        {"bom kept", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},
        {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_replace_invalid(c.input), c.expected);
        // Validity is read off the table instead of being listed again, so the two functions
        // cannot disagree about which inputs are ill-formed.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

// The count is in UTF-16 units: the four-byte sequence counts 2, and each of the two bytes in the
// last case that cannot start a sequence counts 1.
TEST(Utf16Length, CountsSurrogatePairsAsTwo) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("\xC3\xA9"), 1u);
    EXPECT_EQ(utf16_length("\xE2\x82\xAC"), 1u);
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
    EXPECT_EQ(utf16_length("\xFF\xFE"), 2u);
}

TEST(Utf16, EncodesAsManyUnitsAsUtf16LengthCountsAndDecodesBack) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string units;
    };
    const Case cases[] = {
        {"empty", "", u""},
        {"ascii with NUL and controls", std::string("a\0\x01\x7F", 4), std::u16string(u"a\0\x01\x7F", 4)},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF", u"\u00E9\u20AC\uFFFF"},
        {"outside the BMP as a pair", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", u"\xD83D\xDE00\xDBFF\xDFFF"},
        {"first pair", "\xF0\x90\x80\x80", u"\xD800\xDC00"},
        // One unit per maximal invalid subpart, as utf16_length counts them.
        {"invalid", "\xE2\x82z\xFF\xED\xA0\x80", u"\uFFFDz\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_utf16(c.utf8), c.units);
        EXPECT_EQ(encode_utf16(c.utf8).size(), utf16_length(c.utf8));
        // Because the decoded text is compared with the replaced input rather than the input, the
        // round trip is exact only for well-formed UTF-8.
        EXPECT_EQ(decode_utf16(c.units), utf8_replace_invalid(c.utf8));
    }
}

// Unlike ill-formed UTF-8, an unpaired or reversed surrogate gives no replacement: decode_utf16
// returns nullopt for the whole string, even when the string also holds a valid pair, as in the
// last case.
TEST(Utf16, UnpairedSurrogatesDoNotDecode) {
    const std::u16string refused[] = {
        u"\xD800", u"a\xD83D-", u"\xDE00", u"\xDE00\xD83D", u"\xD83D\xD83D\xDE00",
    };
    for (const auto& units : refused) {
        SCOPED_TRACE(units.size());
        EXPECT_EQ(decode_utf16(units), std::nullopt);
    }
}

TEST(Utf8CodePoints, DecodeAndEncodeRoundTrip) {
    // The code points need one, two, three and four bytes each, and the last is the highest one
    // UTF-8 can encode.
    const std::u32string code_points = {U'a', 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
    const std::string utf8 = encode_utf8(code_points);
    EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    EXPECT_EQ(decode_utf8(utf8), code_points);
    // Ill-formed input decodes as the replacement would: one U+FFFD per maximal subpart.
    EXPECT_EQ(decode_utf8("\xE2\x82z\xFF"), (std::u32string{0xFFFD, U'z', 0xFFFD}));
}

// A string with n separators gives n + 1 parts, so the empty string gives one empty part and a
// trailing separator gives a trailing empty part.
TEST(SplitOn, KeepsEmptyParts) {
    using Parts = std::vector<std::string_view>;
    EXPECT_EQ(split_on("a.b", '.'), (Parts{"a", "b"}));
    EXPECT_EQ(split_on("a..b.", '.'), (Parts{"a", "", "b", ""}));
    EXPECT_EQ(split_on("", '.'), (Parts{""}));
}

// Unlike split_on, empty pieces are dropped, so empty or all-white input gives no parts; a
// multi-byte white space separates only as a whole sequence, never as a single byte of one.
TEST(SplitUnicodeWhitespace, SplitsAtEveryWhiteSpaceCharacterAndSkipsEmptyPieces) {
    using Parts = std::vector<std::string_view>;
    const struct {
        const char* name;
        std::string input;
        Parts expected;
    } cases[] = {
        {"empty", "", {}},
        {"only white space", " \r\n\t", {}},
        {"request line", "GET /?a=b HTTP/1.1\r\n", {"GET", "/?a=b", "HTTP/1.1"}},
        {"runs and ends", "\t GET \v\f /  ", {"GET", "/"}},
        {"NEL and NBSP separate", "x\xC2\x85y\xC2\xA0z", {"x", "y", "z"}},
        {"ideographic space separates", "x\xE3\x80\x80y", {"x", "y"}},
        {"zero-width space does not", "x\xE2\x80\x8By", {"x\xE2\x80\x8By"}},
        // A continuation byte that looks like the end of NEL is not white space by itself.
        {"lone 0x85 does not", "x\x85y", {"x\x85y"}},
        {"ill-formed byte before a space", "x\xE2 y", {"x\xE2", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_unicode_whitespace(c.input), c.expected);
    }
}

TEST(HexDigitValue, BothCasesAndNothingElse) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // Each rejected character sits just outside a digit or letter range, and the last is a
    // non-ASCII byte.
    for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xC3'}) {
        EXPECT_EQ(hex_digit_value(c), -1) << c;
    }
}

// Only the ends are trimmed and inner runs are kept; an ill-formed byte ends the trim, so the
// space after it goes but the byte stays, and a cut-off white-space sequence is not white space.
TEST(TrimUnicodeWhitespace, TrimsEveryWhiteSpaceCharacterAtBothEndsOnly) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing to trim", "a b", "a b"},
        {"empty", "", ""},
        {"only white space", " \t\n\v\f\r", ""},
        {"ascii around, inner kept", "\t a  b \r\n", "a  b"},
        {"NEL and NBSP", "\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},
        {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A", "x"},
        {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        {"narrow nbsp, math space, ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
        // Not White_Space: zero-width space, byte order mark, U+180E, U+200B.
        {"zero-width space kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"byte order mark kept", "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},
        {"mongolian vowel separator kept", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
        // A continuation byte that looks like the end of NEL is not white space by itself.
        {"lone 0x85 kept", "x\x85", "x\x85"},
        {"lone 0xA0 kept", "\xA0x", "\xA0x"},
        {"white space after an ill-formed byte", "x\xE2 ", "x\xE2"},
        {"cut sequence of a white space kept", "x\xE2\x80", "x\xE2\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected);
    }
}

// Only the ASCII letters change, and bytes of multi-byte sequences pass through; ascii_iequals is
// also false when the lengths differ.
TEST(AsciiCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(ascii_lowercase_copy("HeLLo \xC3\x89"), "hello \xC3\x89");
    EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
    EXPECT_FALSE(ascii_iequals("abc", "abd"));
    EXPECT_FALSE(ascii_iequals("abc", "ab"));
}

}  // namespace
}  // namespace zelo
