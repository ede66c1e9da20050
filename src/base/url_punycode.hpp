// Punycode (RFC 3492), the encoding behind "xn--" domain labels. Internal to the URL module; any thread.
#pragma once

// Private to zelo_base: other targets see only the module's public headers.
#ifndef ZELO_BUILDING_BASE
#error "base/url_punycode.hpp is private to zelo_base"
#endif

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelo {

// Longest input either direction takes. Both algorithms are quadratic in the label length, so a host of
// megabytes could keep the parser busy for minutes; 1000 is far beyond DNS's 63 bytes, and ICU's limit too.
inline constexpr size_t kPunycodeMaxInput = 1000;

// Encodes a label's code points (without the "xn--" prefix). Nullopt when the arithmetic would overflow or
// the label is longer than kPunycodeMaxInput.
std::optional<std::string> punycode_encode(std::u32string_view label);

// Decodes the text after "xn--". Nullopt for a bad digit, overflow, a non-ASCII basic part, a result that
// is not a Unicode scalar value, or text longer than kPunycodeMaxInput.
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace zelo
