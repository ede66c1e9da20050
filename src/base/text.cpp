/*
 * Decodes UTF-8 by maximal subparts and builds most of the helpers here on that one decoder.
 * well_formed_length checks one sequence at a time, narrowing the allowed range of its second
 * byte. walk_utf8 drives it over a whole string and hands each well-formed sequence or ill-formed
 * subpart to one of two callbacks; replacement, validation, UTF-16 length and encoding, decoding,
 * trimming and splitting are those callbacks. decode_utf16 and append_utf8 go the other way
 * without the walker, and the ASCII, hex, splitting and HTML helpers are plain byte loops with no
 * shared state.
 */
#include "base/text.hpp"

#include <cstdint>

namespace zelo {
namespace {

// Appended once for every maximal ill-formed subpart by utf8_replace_invalid.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at bytes[i], or 0 with `maximal` set to the length of the
// maximal subpart to replace (at least 1).
size_t well_formed_length(std::string_view bytes, size_t i, size_t& maximal, uint32_t& code_point) {
    const auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
    const uint8_t lead = at(i);
    // Set before any return, so every failure reports at least one byte and walk_utf8 always moves
    // forward.
    maximal = 1;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    size_t need = 0;
    uint8_t lower = 0x80;
    uint8_t upper = 0xBF;
    // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes, an
    // overlong form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code_point = lead & 0x0F;
        // Only the second byte gets a narrowed range: after E0 it must be A0..BF to rule out
        // overlong forms, and after ED it must be 80..9F to rule out the surrogates
        // U+D800..U+DFFF.
        if (lead == 0xE0)
            lower = 0xA0;
        if (lead == 0xED)
            upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code_point = lead & 0x07;
        // After F0 the second byte must be 90..BF, which rules out overlong four-byte forms; after
        // F4 it must be 80..8F, which keeps the result at or below U+10FFFF. F5..FF and lone
        // continuation bytes fall to the else and fail as a one-byte subpart.
        if (lead == 0xF0)
            lower = 0x90;
        if (lead == 0xF4)
            upper = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // Running out of input mid-sequence fails with `maximal` covering the bytes checked so
        // far, so a truncated tail becomes one subpart.
        if (i + k >= bytes.size()) {
            return 0;
        }
        const uint8_t b = at(i + k);
        // Example: for E2 82 41 this fails at k=2 with maximal 2, so E2 82 is one subpart and 41
        // is read as its own character on the next step.
        if (b < lower || b > upper) {
            return 0;
        }
        // From the third byte on, every continuation byte takes the plain 80..BF range.
        lower = 0x80;
        upper = 0xBF;
        // Example: E2 82 AC builds 0x02, then 0x82, then 0x20AC.
        code_point = (code_point << 6) | (b & 0x3F);
        maximal = k + 1;
    }
    return need + 1;
}

// Walks `bytes` as UTF-8 in order: on_valid(code_point, sequence) for each well-formed sequence and
// on_invalid(subpart) for each maximal ill-formed subpart. A callback returning false stops the walk; the
// result is the offset reached.
template <class OnValid, class OnInvalid>
size_t walk_utf8(std::string_view bytes, OnValid on_valid, OnInvalid on_invalid) {
    size_t i = 0;
    while (i < bytes.size()) {
        size_t maximal = 1;
        uint32_t code_point = 0;
        const size_t len = well_formed_length(bytes, i, maximal, code_point);
        const bool go_on = len == 0 ? on_invalid(bytes.substr(i, maximal))
                                    : on_valid(static_cast<char32_t>(code_point), bytes.substr(i, len));
        if (!go_on) {
            // Stopping leaves i at the start of the rejected piece, and that offset is what
            // utf8_valid_prefix_length returns.
            return i;
        }
        // An ill-formed subpart advances by `maximal`, which is at least 1, so the loop always
        // ends.
        i += len == 0 ? maximal : len;
    }
    return i;
}

// The White_Space property of Unicode's PropList.txt; the same set that Rust's char::is_whitespace and
// ECMAScript's trim (minus U+FEFF) use, so trimmed texts agree with the services' own trimming.
constexpr bool is_unicode_whitespace(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Byte length of the white-space character that `text` starts with, or 0.
size_t leading_whitespace_length(std::string_view text) {
    size_t maximal = 0;
    uint32_t code_point = 0;
    // Empty text is checked first because well_formed_length reads bytes[i] unguarded; an
    // ill-formed start counts as no white space.
    const size_t len = text.empty() ? 0 : well_formed_length(text, 0, maximal, code_point);
    return len != 0 && is_unicode_whitespace(code_point) ? len : 0;
}

}  // namespace

std::string utf8_replace_invalid(std::string_view bytes) {
    std::string out;
    // Valid input keeps its length, but each replacement is three bytes and can stand for one, so
    // the string may still grow.
    out.reserve(bytes.size());
    walk_utf8(
        bytes,
        [&](char32_t, std::string_view sequence) {
            out.append(sequence);
            return true;
        },
        [&](std::string_view) {
            out.append(kReplacement);
            return true;
        });
    return out;
}

size_t utf8_valid_prefix_length(std::string_view bytes) {
    // The first ill-formed subpart stops the walk at its offset; a fully valid string is walked to
    // its size.
    return walk_utf8(
        bytes, [](char32_t, std::string_view) { return true; }, [](std::string_view) { return false; });
}

bool is_valid_utf8(std::string_view bytes) {
    return utf8_valid_prefix_length(bytes) == bytes.size();
}

size_t utf16_length(std::string_view utf8) {
    size_t units = 0;
    walk_utf8(
        utf8,
        [&](char32_t code_point, std::string_view) {
            // Code points above U+FFFF need a surrogate pair.
            units += code_point > 0xFFFF ? 2 : 1;
            return true;
        },
        [&](std::string_view) {
            units += 1;
            return true;
        });
    return units;
}

std::u16string encode_utf16(std::string_view utf8) {
    std::u16string out;
    // No sequence takes more units than bytes.
    out.reserve(utf8.size());
    walk_utf8(
        utf8,
        [&](char32_t code_point, std::string_view) {
            if (code_point > 0xFFFF) {
                // Example: U+1F600 gives offset 0xF600, so the units are D800+0x3D = D83D and
                // DC00+0x200 = DE00.
                const char32_t offset = code_point - 0x10000;
                out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
            } else {
                out.push_back(static_cast<char16_t>(code_point));
            }
            return true;
        },
        [&](std::string_view) {
            out.push_back(u'\uFFFD');
            return true;
        });
    return out;
}

std::optional<std::string> decode_utf16(std::u16string_view units) {
    const auto is_high = [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    const auto is_low = [](char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    std::string out;
    // At most three bytes per unit, so the text is never moved while it grows.
    out.reserve(units.size() * 3);
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        // A high unit followed by a low unit is one pair; D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = U+1F600.
        if (is_high(unit) && i + 1 < units.size() && is_low(units[i + 1])) {
            append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (is_high(unit) || is_low(unit)) {
            return std::nullopt;
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u32string decode_utf8(std::string_view utf8) {
    std::u32string out;
    // Each code point, including a replacement, comes from at least one byte, so this is an upper
    // bound.
    out.reserve(utf8.size());
    walk_utf8(
        utf8,
        [&](char32_t code_point, std::string_view) {
            out.push_back(code_point);
            return true;
        },
        [&](std::string_view) {
            out.push_back(U'\uFFFD');
            return true;
        });
    return out;
}

void append_utf8(std::string& out, char32_t code_point) {
    // The caller supplies a scalar value, and the branch picks one to four bytes by range; e.g.
    // 0x20AC is below 0x10000 and gives E2 82 AC.
    const auto cp = static_cast<uint32_t>(code_point);
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    // Each code point takes at least one byte, so longer output may still reallocate.
    out.reserve(code_points.size());
    for (const char32_t c : code_points) {
        append_utf8(out, c);
    }
    return out;
}

// Example: 'b' and 'B' both give 11.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t begin = 0;
    // Empty text gives one empty part, and a trailing separator gives a trailing empty part: "a,"
    // yields "a" and "".
    while (true) {
        const size_t found = text.find(separator, begin);
        if (found == std::string_view::npos) {
            parts.push_back(text.substr(begin));
            return parts;
        }
        parts.push_back(text.substr(begin, found - begin));
        begin = found + 1;
    }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Characters are decoded from the front, stopping at the first one that is ill-formed or not
    // white space.
    while (const size_t len = leading_whitespace_length(text)) {
        text.remove_prefix(len);
    }
    // Every white-space character is 1 to 3 bytes long. A suffix that decodes whole as one is a character of
    // the text and not the tail of another: its first byte is ASCII or a lead byte, which no sequence
    // continues.
    bool trimmed = true;
    while (trimmed) {
        trimmed = false;
        // Shorter suffixes are tried first. For text ending in U+3000 (E3 80 80), the one- and
        // two-byte suffixes start with a continuation byte and fail, and the three-byte one
        // matches.
        for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
            if (leading_whitespace_length(text.substr(text.size() - len)) == len) {
                text.remove_suffix(len);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    // piece_begin is the byte after the last white-space character seen, and offset is the walk's
    // position.
    size_t piece_begin = 0;
    size_t offset = 0;
    const auto close_piece = [&](size_t end) {
        if (end > piece_begin) {
            pieces.push_back(text.substr(piece_begin, end - piece_begin));
        }
    };
    walk_utf8(
        text,
        [&](char32_t code_point, std::string_view bytes) {
            if (is_unicode_whitespace(code_point)) {
                // Consecutive white-space characters close empty pieces, which close_piece drops.
                close_piece(offset);
                piece_begin = offset + bytes.size();
            }
            offset += bytes.size();
            return true;
        },
        [&](std::string_view subpart) {
            // Ill-formed bytes advance the offset but never close a piece, so they stay inside the
            // piece around them.
            offset += subpart.size();
            return true;
        });
    // The last piece runs to the end of the text; trailing white space leaves it empty, so it is
    // dropped.
    close_piece(text.size());
    return pieces;
}

std::string ascii_lowercase_copy(std::string_view text) {
    std::string out(text);
    // Bytes 0x80 and above are never changed, so UTF-8 text passes through intact.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Both sides are folded the same way, so only A-Z and a-z match across case.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

void append_html_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Every other byte, including all UTF-8 bytes, is copied as it is.
                out += c;
        }
    }
}

std::string fill_placeholder(std::string_view text, std::string_view value) {
    std::string out(text);
    // Only the first "{}" is filled, and a "{}" inside VALUE is not expanded; text without one is
    // returned unchanged.
    if (const auto at = out.find("{}"); at != std::string::npos) {
        out.replace(at, 2, value);
    }
    return out;
}

}  // namespace zelo
