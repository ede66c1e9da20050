// Unicode facts the IDNA code needs that libidn2 does not expose: the code points UTS 46 accepts in a label
// but IDNA2008 (and so libidn2) refuses, and bidi classes. Internal to the URL module; any thread.
#pragma once

// Private to zelo_base: other targets see only the module's public headers.
#ifndef ZELO_BUILDING_BASE
#error "base/url_idna_table.hpp is private to zelo_base"
#endif

#include <cstddef>
#include <string_view>

namespace zelo {

// True for code points UTS 46 accepts unchanged but libidn2 refuses: mostly symbols, emoji and punctuation
// (U+2603 SNOWMAN, U+00B7 MIDDLE DOT), plus letters newer than libidn2's Unicode tables.
bool uts46_accepts_beyond_idna2008(char32_t code_point);

// The UTS 46 mapping of the mapped code points libidn2 cannot map itself: those whose mapping holds code
// points it refuses (U+00BD "½" maps to "1", U+2044 FRACTION SLASH, "2") and those newer than its tables.
// Empty for every other code point.
inline constexpr size_t kMaxExpansion = 6;
std::u32string_view uts46_expansion(char32_t code_point);

// Bidi classes as the bidi rule for domain labels (RFC 5893) groups them.
enum class BidiClass {
    L,       // left-to-right
    R,       // right-to-left: R and AL
    AN,      // Arabic number
    EN,      // European number
    NSM,     // non-spacing mark
    Neutral  // ES, CS, ET, ON, BN, and the classes that only disallowed code points have
};

BidiClass bidi_class(char32_t code_point);

}  // namespace zelo
