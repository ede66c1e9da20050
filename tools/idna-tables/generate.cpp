// Writes src/base/url_idna_table.cpp to standard output: the Unicode data url_idna.cpp needs to bring
// libidn2's IDNA2008 lookup in line with UTS 46 as URLs use it, found by comparing ICU's UTS 46 with
// libidn2 code point by code point. Developer tool, single-threaded; not part of the CMake build.
// Run it through build-and-run.sh next to it.

#include <idn2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr size_t kMaxExpansion = 6;   // as url_idna_table.hpp declares it
constexpr size_t kColumnLimit = 110;  // as .clang-format sets it
constexpr char32_t kLeftToRight = U'a';
constexpr char32_t kRightToLeft = 0x05D0;  // HEBREW LETTER ALEF

struct UidnaClose {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using Uidna = std::unique_ptr<UIDNA, UidnaClose>;

struct Idn2Free {
    void operator()(uint8_t* p) const { idn2_free(p); }
};
using Idn2String = std::unique_ptr<uint8_t, Idn2Free>;

struct CodePointRange {
    char32_t first;
    char32_t last;
};

struct Expansion {
    char32_t from;
    std::u32string to;
};

struct BidiRange {
    char32_t first;
    char32_t last;
    char letter;  // the name url_idna_table.cpp gives the BidiClass
};

struct Versions {
    std::string icu_major;
    std::string unicode;
    std::string idn2;
};

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// The WHATWG URL standard's forbidden domain code points: no domain holds one, whatever IDNA says.
bool is_forbidden_domain_code_point(char32_t c) {
    return c <= 0x20 || c == 0x7F ||
           std::u32string_view(U"#%/:<>?@[\\]^|").find(c) != std::u32string_view::npos;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) {
        char buffer[U8_MAX_LENGTH];
        int32_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, c);
        out.append(buffer, static_cast<size_t>(length));
    }
    return out;
}

std::u32string to_utf32(std::string_view text) {
    std::u32string out;
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        out += static_cast<char32_t>(c);
    }
    return out;
}

// UTS 46 as the URL standard runs it: non-transitional, CheckBidi and CheckJoiners on, CheckHyphens and
// VerifyDnsLength off (so their errors are ignored).
class Uts46 {
  public:
    static std::optional<Uts46> open() {
        UErrorCode status = U_ZERO_ERROR;
        Uidna idna(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                       UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                   &status));
        if (U_FAILURE(status))
            return std::nullopt;
        return Uts46(std::move(idna));
    }

    // ToASCII succeeds on the label and ToUnicode gives it back unchanged: it holds no mapped code point.
    bool accepts_unmapped(std::u32string_view label) const {
        const std::string in = to_utf8(label);
        if (!accepts(in, kLengthAndHyphenErrors))
            return false;
        const std::optional<std::string> unicode = to_unicode(in, nullptr);
        return unicode && *unicode == in;
    }

    // Label errors in ToASCII other than those in `ignored` refuse the label.
    bool accepts(std::string_view in, uint32_t ignored) const {
        char out[512];
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        uidna_nameToASCII_UTF8(m_idna.get(), in.data(), static_cast<int32_t>(in.size()), out, sizeof out,
                               &info, &status);
        return U_SUCCESS(status) && (info.errors & ~ignored) == 0;
    }

    // The UTS 46 mapping of one code point; nothing when it is disallowed.
    std::optional<std::u32string> mapping(char32_t c) const {
        uint32_t errors = 0;
        const std::optional<std::string> unicode = to_unicode(to_utf8(std::u32string(1, c)), &errors);
        if (!unicode || (errors & UIDNA_ERROR_DISALLOWED) != 0)
            return std::nullopt;
        return to_utf32(*unicode);
    }

    static constexpr uint32_t kLengthAndHyphenErrors =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

  private:
    explicit Uts46(Uidna idna) : m_idna(std::move(idna)) {}

    std::optional<std::string> to_unicode(std::string_view in, uint32_t* errors) const {
        char out[512];
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = uidna_nameToUnicodeUTF8(
            m_idna.get(), in.data(), static_cast<int32_t>(in.size()), out, sizeof out, &info, &status);
        if (U_FAILURE(status))
            return std::nullopt;
        if (errors != nullptr)
            *errors = info.errors;
        return std::string(out, static_cast<size_t>(length));
    }

    Uidna m_idna;
};

bool idn2_accepts(std::u32string_view label) {
    const std::string in = to_utf8(label);
    uint8_t* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()), &out, IDN2_NONTRANSITIONAL);
    const Idn2String owned(out);
    return rc == IDN2_OK;
}

void add_to_ranges(std::vector<CodePointRange>& ranges, char32_t c) {
    if (!ranges.empty() && ranges.back().last + 1 == c)
        ranges.back().last = c;
    else
        ranges.push_back({c, c});
}

// Code points UTS 46 accepts unmapped where libidn2 refuses them. A code point counts when ICU takes it
// between two letters of one direction (left-to-right, or right-to-left for the bidi rule's sake) and
// libidn2 refuses some short label holding it that ICU takes. Marks are left out, as url_idna.cpp cannot
// stand a placeholder letter in for one: a mark belongs to (and may compose with) the code point before
// it. The label separators never reach a label.
std::vector<bool> find_beyond_idna2008(const Uts46& uts46) {
    std::vector<bool> beyond(kLastCodePoint + 1, false);
    for (char32_t c = 0x80; c <= kLastCodePoint; ++c) {
        if (is_surrogate(c) || c == 0x3002 || c == 0xFF0E || c == 0xFF61)
            continue;
        const int8_t type = u_charType(static_cast<UChar32>(c));
        if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
            u_getCombiningClass(static_cast<UChar32>(c)) != 0)
            continue;
        const char32_t l = kLeftToRight;
        const char32_t r = kRightToLeft;
        const std::u32string labels[] = {{l, c, l}, {r, c, r}, {c}, {l, c}, {c, l}, {r, c}, {c, r}};
        if (!uts46.accepts_unmapped(labels[0]) && !uts46.accepts_unmapped(labels[1]))
            continue;
        for (const std::u32string& label : labels) {
            if (uts46.accepts_unmapped(label) && !idn2_accepts(label)) {
                beyond[c] = true;
                break;
            }
        }
    }
    return beyond;
}

std::vector<CodePointRange> to_ranges(const std::vector<bool>& set) {
    std::vector<CodePointRange> ranges;
    for (char32_t c = 0; c < set.size(); ++c) {
        if (set[c])
            add_to_ranges(ranges, c);
    }
    return ranges;
}

// Mapped code points libidn2 cannot map itself. First, those whose mapping holds a code point libidn2
// refuses: one beyond IDNA2008, or ASCII punctuation a domain may hold (IDNA2008 disallows it in a label
// that is not all ASCII, as url_idna.cpp's is_hideable() says).
// Second, those libidn2 refuses between two letters although it takes their mapping there: letters newer
// than its tables. Mappings holding a forbidden domain code point stay out; such a domain fails anyway.
std::vector<Expansion> find_expansions(const Uts46& uts46, std::vector<bool> refused) {
    for (char32_t c = 0x21; c < 0x7F; ++c) {
        const bool alnum_or_dot =
            (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'.';
        if (!alnum_or_dot && !is_forbidden_domain_code_point(c))
            refused[c] = true;
    }
    const auto holds_refused = [&](std::u32string_view text) {
        for (const char32_t c : text) {
            if (refused[c])
                return true;
        }
        return false;
    };
    std::vector<Expansion> expansions;
    for (char32_t c = 0x80; c <= kLastCodePoint; ++c) {
        if (is_surrogate(c) || refused[c])
            continue;
        const std::optional<std::u32string> to = uts46.mapping(c);
        if (!to || *to == std::u32string(1, c))
            continue;
        if (!holds_refused(*to)) {
            const std::u32string label = {kLeftToRight, c, kLeftToRight};
            const uint32_t ignored = Uts46::kLengthAndHyphenErrors | UIDNA_ERROR_BIDI;
            if (!uts46.accepts(to_utf8(label), ignored) || idn2_accepts(label) ||
                !idn2_accepts(kLeftToRight + *to + kLeftToRight))
                continue;
        }
        bool forbidden = false;
        for (const char32_t t : *to)
            forbidden = forbidden || is_forbidden_domain_code_point(t);
        if (!forbidden)
            expansions.push_back({c, *to});
    }
    return expansions;
}

// Bidi classes grouped as BidiClass groups them (RFC 5893 names R and AL together), left-to-right ones
// left out.
char bidi_letter(char32_t c) {
    switch (u_charDirection(static_cast<UChar32>(c))) {
        case U_LEFT_TO_RIGHT:
            return 'L';
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
            return 'R';
        case U_ARABIC_NUMBER:
            return 'A';
        case U_EUROPEAN_NUMBER:
            return 'E';
        case U_DIR_NON_SPACING_MARK:
            return 'M';
        default:
            return 'N';
    }
}

std::vector<BidiRange> find_bidi_ranges() {
    std::vector<BidiRange> ranges;
    for (char32_t c = 0; c <= kLastCodePoint; ++c) {
        const char letter = bidi_letter(c);
        if (letter == 'L')
            continue;
        if (!ranges.empty() && ranges.back().last + 1 == c && ranges.back().letter == letter)
            ranges.back().last = c;
        else
            ranges.push_back({c, c, letter});
    }
    return ranges;
}

std::string hex(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", static_cast<unsigned>(c));
    return buffer;
}

// Table rows packed up to the column limit, as clang-format would fill them if it were let at them.
std::string wrap(const std::vector<std::string>& items) {
    std::string out;
    std::string line = "   ";
    for (const std::string& item : items) {
        if (line.size() + 1 + item.size() > kColumnLimit) {
            out += line + "\n";
            line = "    " + item;
        } else {
            line += " " + item;
        }
    }
    return out + line + "\n";
}

std::string render_ranges(const std::vector<CodePointRange>& ranges) {
    std::vector<std::string> items;
    for (const CodePointRange& range : ranges)
        items.push_back("{" + hex(range.first) + ", " + hex(range.last) + "},");
    return wrap(items);
}

std::string render_expansions(const std::vector<Expansion>& expansions) {
    std::vector<std::string> items;
    for (const Expansion& expansion : expansions) {
        std::string to;
        for (const char32_t c : expansion.to)
            to += (to.empty() ? "" : ", ") + hex(c);
        items.push_back("{" + hex(expansion.from) + ", {" + to + "}},");
    }
    return wrap(items);
}

std::string render_bidi_ranges(const std::vector<BidiRange>& ranges) {
    std::vector<std::string> items;
    for (const BidiRange& range : ranges)
        items.push_back("{" + hex(range.first) + ", " + hex(range.last) + ", " + range.letter + "},");
    return wrap(items);
}

Versions library_versions() {
    UVersionInfo icu;
    u_getVersion(icu);
    UVersionInfo unicode;
    u_getUnicodeVersion(unicode);
    return {std::to_string(icu[0]), std::to_string(unicode[0]) + "." + std::to_string(unicode[1]),
            idn2_check_version(nullptr)};
}

constexpr std::string_view kPrologue =
    R"(// Generated by tools/idna-tables/generate.cpp; do not edit. To regenerate, from the repository root:
// bash tools/idna-tables/build-and-run.sh src/base/url_idna_table.cpp
#include "base/url_idna_table.hpp"

#include <algorithm>
#include <iterator>

namespace zelo {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

struct BidiRange {
    char32_t first;
    char32_t last;
    BidiClass bidi_class;
};

template <class Range, size_t N>
const Range* find_range(const Range (&ranges)[N], char32_t code_point) {
    const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), code_point,
                                      [](char32_t cp, const Range& range) { return cp < range.first; });
    if (it == std::begin(ranges))
        return nullptr;
    --it;
    return code_point <= it->last ? it : nullptr;
}

)";

constexpr std::string_view kEpilogue = R"(
}  // namespace

bool uts46_accepts_beyond_idna2008(char32_t code_point) {
    return find_range(kBeyondIdna2008, code_point) != nullptr;
}

std::u32string_view uts46_expansion(char32_t code_point) {
    const auto* it = std::lower_bound(std::begin(kExpansions), std::end(kExpansions), code_point,
                                      [](const Expansion& e, char32_t cp) { return e.from < cp; });
    if (it == std::end(kExpansions) || it->from != code_point)
        return {};
    std::u32string_view to(it->to, kMaxExpansion);
    return to.substr(0, to.find(U'\0'));
}

BidiClass bidi_class(char32_t code_point) {
    const auto* range = find_range(kBidiClasses, code_point);
    return range == nullptr ? BidiClass::L : range->bidi_class;
}

}  // namespace zelo
)";

std::string render_file(const Versions& v, const std::vector<CodePointRange>& beyond,
                        const std::vector<Expansion>& expansions, const std::vector<BidiRange>& bidi) {
    const std::string icu = "ICU " + v.icu_major;
    std::string out(kPrologue);
    out += "// Generated by comparing " + icu + "'s UTS 46 (Unicode " + v.unicode +
           "; non-transitional, CheckBidi and CheckJoiners on,\n"
           "// hyphen and length errors ignored) with libidn2 " +
           v.idn2 +
           "'s lookup, code point by code point: listed when ICU\n"
           "// accepts the code point unmapped inside a label (\"a?a\", or \"X?X\" with X = U+05D0 for "
           "right-to-left ones),\n"
           "// libidn2 refuses some one- to three-letter label holding it that ICU accepts, and it is not a "
           "combining\n"
           "// mark. Sorted, disjoint.\n"
           "// clang-format off\n"
           "constexpr CodePointRange kBeyondIdna2008[] = {\n";
    out += render_ranges(beyond);
    out += "};\n// clang-format on\n\n";
    out +=
        "struct Expansion {\n"
        "    char32_t from;\n"
        "    char32_t to[kMaxExpansion];  // zero-padded\n"
        "};\n\n";
    out += "// Generated from " + icu + "'s UTS 46 mapping (Unicode " + v.unicode +
           "): the code points whose mapping holds a code\n"
           "// point of kBeyondIdna2008 or ASCII punctuation (U+00BD is \"1\", U+2044, \"2\"; U+2474 is "
           "\"(1)\"), and the\n"
           "// mapped code points libidn2 refuses while accepting what they map to (letters newer than its "
           "tables);\n"
           "// leaving out mappings that hold a character no domain may contain. Sorted.\n"
           "// clang-format off\n"
           "constexpr Expansion kExpansions[] = {\n";
    out += render_expansions(expansions);
    out += "};\n// clang-format on\n\n";
    out +=
        "constexpr BidiClass R = BidiClass::R;\n"
        "constexpr BidiClass A = BidiClass::AN;\n"
        "constexpr BidiClass E = BidiClass::EN;\n"
        "constexpr BidiClass M = BidiClass::NSM;\n"
        "constexpr BidiClass N = BidiClass::Neutral;\n\n";
    out += "// Every code point whose bidi class (" + icu + ", Unicode " + v.unicode +
           ") is not L, grouped as BidiClass does. Sorted,\n"
           "// disjoint.\n"
           "// clang-format off\n"
           "constexpr BidiRange kBidiClasses[] = {\n";
    out += render_bidi_ranges(bidi);
    out += "};\n// clang-format on\n";
    out += kEpilogue;
    return out;
}

}  // namespace

int main() {
    const std::optional<Uts46> uts46 = Uts46::open();
    if (!uts46) {
        std::fputs("generate: cannot open ICU's UTS 46 processor\n", stderr);
        return 1;
    }
    const std::vector<bool> beyond = find_beyond_idna2008(*uts46);
    const std::vector<CodePointRange> beyond_ranges = to_ranges(beyond);
    const std::vector<Expansion> expansions = find_expansions(*uts46, beyond);
    const std::vector<BidiRange> bidi = find_bidi_ranges();

    for (const Expansion& expansion : expansions) {
        if (expansion.to.size() > kMaxExpansion) {
            std::fprintf(stderr, "generate: U+%04X maps to %zu code points; raise kMaxExpansion\n",
                         static_cast<unsigned>(expansion.from), expansion.to.size());
            return 1;
        }
    }

    const Versions versions = library_versions();
    const std::string file = render_file(versions, beyond_ranges, expansions, bidi);
    if (std::fwrite(file.data(), 1, file.size(), stdout) != file.size() || std::fflush(stdout) != 0) {
        std::fputs("generate: cannot write the table\n", stderr);
        return 1;
    }
    std::fprintf(
        stderr,
        "ICU %s (Unicode %s), libidn2 %s: %zu ranges beyond IDNA2008, %zu expansions, %zu bidi ranges\n",
        versions.icu_major.c_str(), versions.unicode.c_str(), versions.idn2.c_str(), beyond_ranges.size(),
        expansions.size(), bidi.size());
    return 0;
}
