// Text helpers on UTF-8 byte strings: validation with replacement, ASCII case, UTF-16 length.
// Pure functions; usable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelo {

// Decodes bytes as UTF-8 and re-encodes them, each maximal invalid subpart replaced by U+FFFD
// (the Unicode "substitution of maximal subparts" practice that the WHATWG Encoding standard follows).
// A byte order mark is kept as it is.
std::string utf8_replace_invalid(std::string_view bytes);

// Length of the longest well-formed UTF-8 prefix: the offset of the first ill-formed sequence, or the size.
size_t utf8_valid_prefix_length(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Number of UTF-16 code units the text takes; invalid sequences count as one unit each (as U+FFFD would).
size_t utf16_length(std::string_view utf8);

// The text as UTF-16 code units, each invalid sequence as one U+FFFD: utf16_length(utf8) units. The result
// never grows past its first allocation, so a secret leaves no stray copy behind in freed memory.
std::u16string encode_utf16(std::string_view utf8);

// UTF-16 code units back to UTF-8 (in one allocation, as above); none when a surrogate is unpaired.
std::optional<std::string> decode_utf16(std::u16string_view units);

// Decodes UTF-8 that is known to be well-formed (e.g. after utf8_replace_invalid) into code points.
std::u32string decode_utf8(std::string_view utf8);

// Appends the UTF-8 form of one code point (a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);

// The value of an ASCII hex digit (either case), or -1.
int hex_digit_value(char c);

constexpr bool is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
constexpr bool is_ascii_alpha(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// The parts between separators, empty ones included ("a..b" gives "a", "", "b"); never empty itself.
std::vector<std::string_view> split_on(std::string_view text, char separator);

// The text without the Unicode White_Space characters at either end (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Ill-formed bytes are never trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);

// The pieces between runs of Unicode White_Space characters (the set above), empty ones skipped; ill-formed
// bytes never separate. A request line "GET /?a=b HTTP/1.1\r\n" gives "GET", "/?a=b", "HTTP/1.1".
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// TEXT with its first "{}" replaced by VALUE (a user message with one blank, such as "failed ({}).").
std::string fill_placeholder(std::string_view text, std::string_view value);

// Copy with A-Z mapped to a-z; other bytes unchanged.
std::string ascii_lowercase_copy(std::string_view text);

// Byte-wise comparison ignoring ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Appends TEXT with the five characters that are markup in HTML text and attribute values (& < > " ')
// written as character references.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace zelo
