// Text helpers on UTF-8 byte strings: validation with replacement, ASCII case, UTF-16 length.
// Pure functions; usable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelo {

// Decodes bytes as UTF-8 and re-encodes them, each maximal invalid subpart replaced by U+FFFD
// (the Unicode "substitution of maximal subparts" practice that the WHATWG Encoding standard follows).
// A byte order mark is kept as it is.
std::string utf8_replace_invalid(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Number of UTF-16 code units the text takes; invalid sequences count as one unit each (as U+FFFD would).
size_t utf16_length(std::string_view utf8);

// Copy with A-Z mapped to a-z; other bytes unchanged.
std::string ascii_lowercase_copy(std::string_view text);

// Byte-wise comparison ignoring ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace zelo
