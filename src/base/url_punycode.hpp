// Punycode (RFC 3492), the encoding behind "xn--" domain labels. Internal to the URL module; any thread.
#pragma once

// Private to zelo_base: other targets see only the module's public headers.
#ifndef ZELO_BUILDING_BASE
#error "base/url_punycode.hpp is private to zelo_base"
#endif

#include <optional>
#include <string>
#include <string_view>

namespace zelo {

// Encodes a label's code points (without the "xn--" prefix). Nullopt when the arithmetic would overflow.
std::optional<std::string> punycode_encode(std::u32string_view label);

// Decodes the text after "xn--". Nullopt for a bad digit, overflow, a non-ASCII basic part, or a result that
// is not a Unicode scalar value.
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace zelo
