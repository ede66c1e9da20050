/*
 * Parses and writes form-urlencoded text. Parsing walks the input pair by pair through
 * next_query_pair, and serializing encodes each byte of every name and value.
 */
#include "base/form_urlencoded.hpp"

#include "base/text.hpp"

namespace zelo {
namespace {

std::string decode_form_text(std::string_view text) {
    // Plus becomes space before percent-decoding, so an encoded %2B stays a literal plus: "a+%2B"
    // gives "a +".
    std::string plus_as_space(text);
    for (char& c : plus_as_space) {
        if (c == '+')
            c = ' ';
    }
    return utf8_replace_invalid(percent_decode(plus_as_space));
}

FormPair decode_sequence(std::string_view sequence) {
    const size_t equals = sequence.find('=');
    // Without "=" the whole sequence is the name and the value is empty. With several, only the
    // first one splits: "a=b=c" gives a and b=c.
    if (equals == std::string_view::npos)
        return {decode_form_text(sequence), std::string()};
    return {decode_form_text(sequence.substr(0, equals)), decode_form_text(sequence.substr(equals + 1))};
}

}  // namespace

std::optional<FormPair> next_query_pair(std::string_view& rest) {
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view sequence = rest.substr(0, amp);
        // rest moves past the sequence before it is decoded; "&&x=1" skips two empty sequences.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (!sequence.empty())
            return decode_sequence(sequence);
    }
    return std::nullopt;
}

std::vector<FormPair> parse_form_urlencoded(std::string_view input) {
    std::vector<FormPair> pairs;
    while (auto pair = next_query_pair(input)) {
        pairs.push_back(std::move(*pair));
    }
    return pairs;
}

void append_form_urlencoded(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        if (c == ' ') {
            out.push_back('+');
        } else {
            append_percent_encoded(out, std::string_view(&c, 1), PercentEncodeSet::FormUrlencoded);
        }
    }
}

std::string serialize_form_urlencoded(const std::vector<FormPair>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        append_form_urlencoded(out, name);
        // The "=" is written even for an empty value, so ("a","") gives "a=".
        out.push_back('=');
        append_form_urlencoded(out, value);
    }
    return out;
}

}  // namespace zelo
