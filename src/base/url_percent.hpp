// Percent-encoding and -decoding of URL text with the WHATWG URL percent-encode sets.
// Pure functions; usable from any thread. Owned by the URL module.
#pragma once

#include <string>
#include <string_view>

namespace zelo {

// The sets of the URL standard. Every byte >= 0x80 is in every set, so encoding a UTF-8 string byte by byte
// equals encoding its code points.
enum class PercentEncodeSet {
    C0Control,      // C0 controls and bytes above 0x7E
    Fragment,       // + space " < > `
    Query,          // C0 + space " # < >
    SpecialQuery,   // Query + '
    Path,           // Query + ? ^ ` { }
    Userinfo,       // Path + / : ; = @ [ \ ] |
    Component,      // Userinfo + $ % & + ,
    FormUrlencoded  // Component + ! ' ( ) ~
};

bool in_percent_encode_set(PercentEncodeSet set, unsigned char byte);

// Appends `bytes` to `out`, each byte of `set` written as "%XX" with upper-case hex digits.
void append_percent_encoded(std::string& out, std::string_view bytes, PercentEncodeSet set);
std::string percent_encode(std::string_view bytes, PercentEncodeSet set);

// Replaces every "%XX" (two hex digits, either case) by its byte; a "%" not followed by two hex digits is
// kept. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace zelo
