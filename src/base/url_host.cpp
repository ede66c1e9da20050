#include "base/url_host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/url_idna.hpp"
#include "base/url_percent.hpp"

namespace zelo {
namespace {

// Anything above 2^32 is as invalid as infinity, so values saturate there and never overflow.
constexpr uint64_t kSaturated = uint64_t{1} << 33;

// The IPv4 number parser: "0x" prefix means hex, a leading "0" octal, otherwise decimal; "0x" alone is 0.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
    // An empty label, as between the dots of "1..2", is not a number and fails the whole address.
    if (part.empty())
        return std::nullopt;
    unsigned radix = 10;
    // The size check keeps a lone "0" as decimal zero instead of an octal number with no digits.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (const char c : part) {
        const int digit = hex_digit_value(c);
        // hex_digit_value serves all three radixes, so a digit at or above the radix fails: "08"
        // in octal and "1a" in decimal are rejected.
        if (digit < 0 || static_cast<unsigned>(digit) >= radix)
            return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        // Before the multiply the value is at most 2^33, so value * 16 + 15 stays far inside 64
        // bits. The saturated value still exceeds every range check made later.
        if (value > kSaturated)
            value = kSaturated;
    }
    return value;
}

Expected<UrlHost, UrlError> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on(input, '.');
    // One trailing dot is allowed ("1.2.3.4.").
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    // At most four parts: "1.2.3.4.5" fails, while "1.2.3.4." counts as four after the pop above.
    if (parts.size() > 4)
        return make_unexpected(UrlError::InvalidIpv4Address);
    std::vector<uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number)
            return make_unexpected(UrlError::InvalidIpv4Address);
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return make_unexpected(UrlError::InvalidIpv4Address);
    }
    // The last number fills all the bytes the earlier parts left: "1.65536" is 1.1.0.0.
    const unsigned free_bytes = static_cast<unsigned>(5 - numbers.size());
    // With n numbers the last one must fit in 5 - n bytes: alone it may reach 2^32 - 1, after
    // three others only 255.
    if (numbers.back() >= (uint64_t{1} << (8 * free_bytes)))
        return make_unexpected(UrlError::InvalidIpv4Address);
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        // Earlier parts fill the bytes from the top: "192.168.1" gives 192<<24 + 168<<16 + 1,
        // which is serialized below as 192.168.0.1.
        address += numbers[i] << (8 * (3 - i));
    }
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((address >> shift) & 0xFF);
        if (shift > 0)
            text.push_back('.');
    }
    return UrlHost{HostKind::Ipv4, std::move(text)};
}

using Ipv6Groups = std::array<uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address ("::ffff:192.0.2.1") into two groups.
bool parse_ipv6_ipv4_tail(std::string_view input, size_t& pointer, Ipv6Groups& groups, size_t& group_index) {
    // The tail fills two groups, so it must start no later than group 6.
    if (group_index > 6)
        return false;
    int numbers_seen = 0;
    while (pointer < input.size()) {
        if (numbers_seen > 0) {
            // Every number after the first needs a dot before it, and a fifth number is refused.
            if (input[pointer] != '.' || numbers_seen >= 4)
                return false;
            ++pointer;
        }
        if (pointer >= input.size() || !is_ascii_digit(input[pointer]))
            return false;
        std::optional<unsigned> part;
        while (pointer < input.size() && is_ascii_digit(input[pointer])) {
            const unsigned digit = static_cast<unsigned>(input[pointer] - '0');
            if (!part) {
                part = digit;
            } else if (*part == 0) {
                return false;  // no leading zeros
            } else {
                part = *part * 10 + digit;
            }
            if (*part > 255)
                return false;
            ++pointer;
        }
        groups[group_index] = static_cast<uint16_t>(groups[group_index] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
            ++group_index;
    }
    return numbers_seen == 4;
}

std::optional<Ipv6Groups> parse_ipv6_groups(std::string_view input) {
    Ipv6Groups groups{};
    size_t group_index = 0;
    std::optional<size_t> compress;
    size_t pointer = 0;
    // Reads past the end as '\0', so lookahead after the last character needs no bounds check.
    const auto at = [&](size_t i) { return i < input.size() ? input[i] : '\0'; };
    // A leading ':' must be part of "::". The empty group before it is counted, so compress marks
    // index 1, where the groups after "::" start being written.
    if (at(0) == ':') {
        if (at(1) != ':')
            return std::nullopt;
        pointer = 2;
        ++group_index;
        compress = group_index;
    }
    while (pointer < input.size()) {
        if (group_index == 8)
            return std::nullopt;
        if (input[pointer] == ':') {
            // A ':' at the start of a group means the input had "::", because the ':' closing the
            // previous group was already consumed. A second "::" fails.
            if (compress)
                return std::nullopt;
            ++pointer;
            ++group_index;
            compress = group_index;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // A group holds one to four hex digits; a fifth digit stays unread and fails below as an
        // unexpected character.
        while (length < 4 && pointer < input.size() && hex_digit_value(input[pointer]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(input[pointer]));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0)
                return std::nullopt;
            // The digits just read belong to the dotted tail, so the pointer is rewound to read
            // them again as decimal.
            pointer -= length;
            if (!parse_ipv6_ipv4_tail(input, pointer, groups, group_index))
                return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (pointer >= input.size())
                return std::nullopt;
        } else if (pointer < input.size()) {
            return std::nullopt;
        }
        groups[group_index] = static_cast<uint16_t>(value);
        ++group_index;
    }
    if (compress) {
        // Move the groups after "::" to the end, leaving zeros in the gap.
        size_t swaps = group_index - *compress;
        // Traced on "::1": compress is 1 and group_index is 2, so one swap moves group 1 to group
        // 7 and leaves groups 0 to 6 zero.
        group_index = 7;
        while (group_index != 0 && swaps > 0) {
            std::swap(groups[group_index], groups[*compress + swaps - 1]);
            --group_index;
            --swaps;
        }
    } else if (group_index != 8) {
        return std::nullopt;
    }
    return groups;
}

// RFC 5952 form: lower-case hex, the first longest run of two or more zero groups written as "::".
std::string serialize_ipv6(const Ipv6Groups& groups) {
    std::optional<size_t> compress;
    // Starting at 1 means only runs of two or more zero groups qualify, and the strict > keeps the
    // first of equally long runs.
    size_t best_length = 1;
    for (size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < 8 && groups[end] == 0)
            ++end;
        if (end - i > best_length) {
            best_length = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // Inside the address only one ':' is added, because the group before the run already
            // wrote its separator. A run that ends at group 7 therefore ends the text in "::".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (groups[i] >> shift) & 0xF;
            // Leading zero nibbles are skipped. Shift 0 always writes, so a zero group prints as
            // "0".
            if (nibble != 0 || started || shift == 0) {
                out.push_back(kHex[nibble]);
                started = true;
            }
        }
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

Expected<UrlHost, UrlError> parse_opaque_host(std::string_view input) {
    for (const char c : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
            return make_unexpected(UrlError::InvalidDomainCharacter);
        }
    }
    UrlHost host;
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    host.text = percent_encode(input, PercentEncodeSet::C0Control);
    return host;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
    // One trailing dot is dropped. A domain that was only "." has no last label and is not a
    // number.
    if (!domain.empty() && domain.back() == '.') {
        domain.remove_suffix(1);
        if (domain.empty())
            return false;
    }
    const size_t dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty())
        return false;
    bool all_digits = true;
    for (const char c : last) {
        all_digits = all_digits && is_ascii_digit(c);
    }
    // The all-digits test catches labels such as "09", which parse_ipv4_number refuses as octal.
    // They still count, so the host goes to parse_ipv4 and fails instead of being accepted as a
    // domain.
    return all_digits || parse_ipv4_number(last).has_value();
}

Expected<UrlHost, UrlError> parse_host(std::string_view input, HostSyntax syntax) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return make_unexpected(UrlError::InvalidIpv6Address);
        const auto groups = parse_ipv6_groups(input.substr(1, input.size() - 2));
        if (!groups)
            return make_unexpected(UrlError::InvalidIpv6Address);
        return UrlHost{HostKind::Ipv6, serialize_ipv6(*groups)};
    }
    if (syntax == HostSyntax::Opaque)
        return parse_opaque_host(input);

    // Hosts of special URLs are percent-decoded before IDNA, so "%41" is "a" and "%2E" a label separator.
    const std::string domain = utf8_replace_invalid(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return make_unexpected(ascii.error());
    // The check runs on the decoded and mapped text, so "%31.%32.%33.%34" is parsed as the address
    // 1.2.3.4.
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return UrlHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace zelo
