#include "base/url_idna.hpp"

#include <idn2.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/url_idna_table.hpp"
#include "base/url_punycode.hpp"

// libidn2 implements IDNA2008 with UTS 46 mapping, which is stricter than the UTS 46 processing URLs use:
// it refuses symbols and ASCII punctuation in international labels (IDNA2008 disallows them), leading or
// trailing hyphens and "--" in positions 3-4 (URLs use CheckHyphens=false), and long labels and domains
// (URLs use VerifyDnsLength=false). So labels go to libidn2 one at a time, and a refused label is retried
// with such code points replaced by a placeholder letter, which are then put back into the result. libidn2
// checks only part of the bidi rule, and only on right-to-left labels; the whole rule is checked here on
// every label of a domain that has a right-to-left one.
namespace zelo {
namespace {

struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};
using Idn2String = std::unique_ptr<char, Idn2Free>;

// Placeholders: letters valid everywhere that compose with nothing and are the mapping of no other code
// point. Left-to-right ones are CJK ideographs, right-to-left ones Hebrew letters, so that libidn2's bidi
// check still sees the label's direction. Two of each, for labels that hold one already.
constexpr char32_t kLeftToRightPlaceholders[] = {0x3400, 0x3401};
constexpr char32_t kRightToLeftPlaceholders[] = {0x05D7, 0x05E5};

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

bool is_ascii(std::u32string_view text) {
    for (const char32_t c : text) {
        if (c >= 0x80)
            return false;
    }
    return true;
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--");
}

// With CheckHyphens=false, UTS 46 still refuses a Unicode label starting with "xn--": it would read back as
// an A-label.
bool poses_as_ace_label(std::u32string_view label) {
    return label.size() >= 4 && (label[0] == U'x' || label[0] == U'X') &&
           (label[1] == U'n' || label[1] == U'N') && label[2] == U'-' && label[3] == U'-';
}

// UTS 46 lookup (non-transitional, no STD3 rules) of one label by libidn2; nullopt when it refuses it.
std::optional<std::string> idn2_lookup(std::string_view label) {
    const std::string input(label);
    char* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                                  reinterpret_cast<uint8_t**>(&out), IDN2_NONTRANSITIONAL);
    const Idn2String owned(out);
    if (rc != IDN2_OK || out == nullptr)
        return std::nullopt;
    return std::string(out);
}

// Code points libidn2 refuses but UTS 46 accepts. ASCII punctuation qualifies because without STD3 rules
// UTS 46 keeps it (the forbidden ones never get this far).
bool is_hideable(char32_t c) {
    if (c < 0x80)
        return !is_ascii_alpha(c) && !is_ascii_digit(c) && c != U'.';
    return uts46_accepts_beyond_idna2008(c);
}

// RFC 5893: a label is right-to-left when it holds an R, AL or AN character.
bool is_right_to_left_label(std::u32string_view label) {
    for (const char32_t c : label) {
        const BidiClass bidi = bidi_class(c);
        if (bidi == BidiClass::R || bidi == BidiClass::AN)
            return true;
    }
    return false;
}

// A hidden code point is put back where its placeholder ended up.
struct HiddenCodePoints {
    char32_t placeholder = 0;
    std::u32string code_points;  // in order of appearance
};

// Replaces the hideable code points by a placeholder the label does not hold yet. Nothing is hidden when
// there is nothing to hide or no placeholder is free.
HiddenCodePoints hide_code_points(std::u32string& label) {
    HiddenCodePoints hidden;
    const bool rtl = is_right_to_left_label(label);
    for (const char32_t candidate : rtl ? kRightToLeftPlaceholders : kLeftToRightPlaceholders) {
        if (label.find(candidate) == std::u32string::npos) {
            hidden.placeholder = candidate;
            break;
        }
    }
    if (hidden.placeholder == 0)
        return hidden;
    for (char32_t& c : label) {
        if (is_hideable(c)) {
            hidden.code_points.push_back(c);
            c = hidden.placeholder;
        }
    }
    return hidden;
}

std::optional<std::string> unicode_label_to_ascii(std::string_view label);

// An "xn--" label (lower case) must decode to a label that UTS 46 leaves as it is: converting the decoded
// label back must give the same "xn--" label. This also refuses labels whose decoding would be mapped
// (upper case, compatibility characters) or is not in NFC.
bool is_valid_ace_label(std::string_view label) {
    const auto decoded = punycode_decode(label.substr(4));
    if (!decoded || decoded->empty() || is_ascii(std::u32string_view(*decoded)) ||
        poses_as_ace_label(*decoded)) {
        return false;
    }
    const auto again = unicode_label_to_ascii(encode_utf8(*decoded));
    return again && *again == label;
}

// NFC composes a few symbols with a following U+0338 COMBINING LONG SOLIDUS OVERLAY ("=" + U+0338 is "≠").
// libidn2 normalized the label while the symbol was hidden, so those compositions are redone here. The pairs
// are every canonical composition of a hideable code point (from Unicode's composition data).
void compose_with_long_solidus(std::u32string& label) {
    static constexpr std::pair<char32_t, char32_t> kCompositions[] = {
        {0x3D, 0x2260},   {0x2190, 0x219A}, {0x2192, 0x219B}, {0x2194, 0x21AE}, {0x21D0, 0x21CD},
        {0x21D2, 0x21CF}, {0x21D4, 0x21CE}, {0x2203, 0x2204}, {0x2208, 0x2209}, {0x220B, 0x220C},
        {0x2223, 0x2224}, {0x2225, 0x2226}, {0x223C, 0x2241}, {0x2243, 0x2244}, {0x2245, 0x2247},
        {0x2248, 0x2249}, {0x224D, 0x226D}, {0x2261, 0x2262}, {0x2264, 0x2270}, {0x2265, 0x2271},
        {0x2272, 0x2274}, {0x2273, 0x2275}, {0x2276, 0x2278}, {0x2277, 0x2279}, {0x227A, 0x2280},
        {0x227B, 0x2281}, {0x227C, 0x22E0}, {0x227D, 0x22E1}, {0x2282, 0x2284}, {0x2283, 0x2285},
        {0x2286, 0x2288}, {0x2287, 0x2289}, {0x2291, 0x22E2}, {0x2292, 0x22E3}, {0x22A2, 0x22AC},
        {0x22A8, 0x22AD}, {0x22A9, 0x22AE}, {0x22AB, 0x22AF}, {0x22B2, 0x22EA}, {0x22B3, 0x22EB},
        {0x22B4, 0x22EC}, {0x22B5, 0x22ED},
    };
    std::u32string out;
    out.reserve(label.size());
    for (size_t i = 0; i < label.size(); ++i) {
        if (i + 1 < label.size() && label[i + 1] == 0x0338) {
            bool composed = false;
            for (const auto& [base, result] : kCompositions) {
                if (base == label[i]) {
                    out.push_back(result);
                    composed = true;
                    break;
                }
            }
            if (composed) {
                ++i;
                continue;
            }
        }
        out.push_back(label[i]);
    }
    label = std::move(out);
}

// Puts the hidden code points back into libidn2's output for the placeholder label; the output may hold
// several labels when mapping produced dots.
std::optional<std::string> restore_hidden(std::string_view ascii, const HiddenCodePoints& hidden) {
    size_t next = 0;
    std::string out;
    bool first = true;
    for (const auto label : split_on(ascii, '.')) {
        if (!first)
            out.push_back('.');
        first = false;
        if (!starts_with_ace_prefix(label)) {
            out += label;
            continue;
        }
        auto decoded = punycode_decode(label.substr(4));
        if (!decoded)
            return std::nullopt;
        for (char32_t& c : *decoded) {
            if (c != hidden.placeholder)
                continue;
            if (next >= hidden.code_points.size())
                return std::nullopt;
            c = hidden.code_points[next++];
        }
        compose_with_long_solidus(*decoded);
        if (is_ascii(std::u32string_view(*decoded))) {
            // A label only made non-ASCII by placeholders ("-ａ" maps to "-a") is plain ASCII again, and may
            // have become an A-label ("xn--ⅰ" maps to "xn--i").
            const std::string plain = encode_utf8(*decoded);
            if (starts_with_ace_prefix(plain) && !is_valid_ace_label(plain))
                return std::nullopt;
            out += plain;
            continue;
        }
        if (poses_as_ace_label(*decoded))
            return std::nullopt;
        const auto encoded = punycode_encode(*decoded);
        if (!encoded)
            return std::nullopt;
        out += "xn--" + *encoded;
    }
    if (next != hidden.code_points.size())
        return std::nullopt;
    return out;
}

// One label holding non-ASCII text, to ASCII (possibly several labels, when mapping produced dots).
std::optional<std::string> unicode_label_to_ascii(std::string_view label) {
    if (auto direct = idn2_lookup(label))
        return direct;
    // Code points whose mapping yields hideable ones are mapped here, so that the hiding sees the result.
    std::u32string code_points;
    for (const char32_t c : decode_utf8(label)) {
        const std::u32string_view expansion = uts46_expansion(c);
        if (expansion.empty()) {
            code_points.push_back(c);
        } else {
            code_points += expansion;
        }
    }
    const HiddenCodePoints hidden = hide_code_points(code_points);
    if (hidden.code_points.empty())
        return std::nullopt;
    const auto with_placeholders = idn2_lookup(encode_utf8(code_points));
    if (!with_placeholders)
        return std::nullopt;
    return restore_hidden(*with_placeholders, hidden);
}

// U+3002 IDEOGRAPHIC FULL STOP, U+FF0E FULLWIDTH FULL STOP and U+FF61 HALFWIDTH IDEOGRAPHIC FULL STOP
// separate labels like "." does; mapping them first lets each label go to libidn2 on its own.
std::string map_label_separators(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    for (size_t i = 0; i < domain.size(); ++i) {
        const std::string_view next3 = domain.substr(i, 3);
        if (next3 == "\xE3\x80\x82" || next3 == "\xEF\xBC\x8E" || next3 == "\xEF\xBD\xA1") {
            out.push_back('.');
            i += 2;
        } else {
            out.push_back(domain[i]);
        }
    }
    return out;
}

bool has_forbidden_domain_byte(std::string_view text) {
    for (const char c : text) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return true;
    }
    return false;
}

// RFC 5893 section 2, the bidi rule every label of a bidi domain name must satisfy.
bool satisfies_bidi_rule(std::u32string_view label) {
    if (label.empty())
        return true;
    const BidiClass first = bidi_class(label.front());
    if (first != BidiClass::L && first != BidiClass::R)
        return false;
    const bool rtl = first == BidiClass::R;
    bool has_en = false;
    bool has_an = false;
    std::optional<BidiClass> last;  // of the last character that is not a non-spacing mark
    for (const char32_t c : label) {
        const BidiClass bidi = bidi_class(c);
        if (rtl ? bidi == BidiClass::L : (bidi == BidiClass::R || bidi == BidiClass::AN))
            return false;
        has_en = has_en || bidi == BidiClass::EN;
        has_an = has_an || bidi == BidiClass::AN;
        if (bidi != BidiClass::NSM)
            last = bidi;
    }
    if (!last)
        return false;
    if (rtl) {
        if (has_en && has_an)
            return false;
        return *last == BidiClass::R || *last == BidiClass::EN || *last == BidiClass::AN;
    }
    return *last == BidiClass::L || *last == BidiClass::EN;
}

// In a domain with a right-to-left label every label must satisfy the bidi rule.
bool passes_bidi_domain_rule(std::string_view ascii_domain) {
    std::vector<std::u32string> labels;
    bool bidi_domain = false;
    for (const auto label : split_on(ascii_domain, '.')) {
        std::u32string code_points;
        if (starts_with_ace_prefix(label)) {
            code_points = punycode_decode(label.substr(4)).value_or(std::u32string());
        } else {
            code_points.assign(label.begin(), label.end());
        }
        bidi_domain = bidi_domain || is_right_to_left_label(code_points);
        labels.push_back(std::move(code_points));
    }
    if (!bidi_domain)
        return true;
    for (const auto& label : labels) {
        if (!satisfies_bidi_rule(label))
            return false;
    }
    return true;
}

}  // namespace

bool is_forbidden_host_byte(unsigned char byte) {
    switch (byte) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_byte(unsigned char byte) {
    return is_forbidden_host_byte(byte) || byte <= 0x1F || byte == '%' || byte == 0x7F;
}

Expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    // ASCII characters survive UTS 46 mapping (apart from case), so a forbidden one fails either way;
    // checking first gives the more telling error.
    if (has_forbidden_domain_byte(domain))
        return make_unexpected(UrlError::InvalidDomainCharacter);
    std::string result;
    bool needs_idna = !is_ascii(domain);
    if (!needs_idna) {
        // For ASCII, mapping is lower-casing; only "xn--" labels need a real check.
        result = ascii_lowercase_copy(domain);
        for (const auto label : split_on(result, '.')) {
            if (!starts_with_ace_prefix(label))
                continue;
            if (!is_valid_ace_label(label))
                return make_unexpected(UrlError::IdnaError);
            needs_idna = true;
        }
    } else {
        const std::string separated = map_label_separators(domain);
        bool first = true;
        for (const auto label : split_on(separated, '.')) {
            if (!first)
                result.push_back('.');
            first = false;
            if (is_ascii(label)) {
                const std::string lower = ascii_lowercase_copy(label);
                if (starts_with_ace_prefix(lower) && !is_valid_ace_label(lower)) {
                    return make_unexpected(UrlError::IdnaError);
                }
                result += lower;
                continue;
            }
            const auto ascii = unicode_label_to_ascii(label);
            if (!ascii)
                return make_unexpected(UrlError::IdnaError);
            result += *ascii;
        }
    }
    if (result.empty())
        return make_unexpected(UrlError::IdnaError);
    if (has_forbidden_domain_byte(result))
        return make_unexpected(UrlError::InvalidDomainCharacter);
    if (needs_idna && !passes_bidi_domain_rule(result))
        return make_unexpected(UrlError::IdnaError);
    return result;
}

}  // namespace zelo
