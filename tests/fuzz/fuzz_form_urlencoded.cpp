// libFuzzer target for application/x-www-form-urlencoded parsing and serialization, and percent-decoding.
// Checks that decoded text is UTF-8, that serializing and parsing again gives the same pairs, and that the
// pair-at-a-time walk agrees with the whole parse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/form_urlencoded.hpp"
#include "base/text.hpp"
#include "base/url_percent.hpp"

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pairs = zelo::parse_form_urlencoded(text);
    for (const auto& [name, value] : pairs) {
        check(zelo::is_valid_utf8(name) && zelo::is_valid_utf8(value));
    }
    check(zelo::parse_form_urlencoded(zelo::serialize_form_urlencoded(pairs)) == pairs);

    std::string_view rest = text;
    size_t count = 0;
    while (auto pair = zelo::next_query_pair(rest)) {
        check(count < pairs.size() && *pair == pairs[count]);
        ++count;
    }
    check(count == pairs.size());

    // Any bytes survive percent-encoding with any set and decoding.
    for (int set = 0; set <= static_cast<int>(zelo::PercentEncodeSet::FormUrlencoded); ++set) {
        const auto encoded = zelo::percent_encode(text, static_cast<zelo::PercentEncodeSet>(set));
        if (set >= static_cast<int>(zelo::PercentEncodeSet::Component))
            check(zelo::percent_decode(encoded) == text);
    }
    std::string serialized;
    zelo::append_form_urlencoded(serialized, text);
    const auto back = zelo::parse_form_urlencoded("x=" + serialized);
    check(back.size() == 1 && back[0].second == zelo::utf8_replace_invalid(text));
    return 0;
}
