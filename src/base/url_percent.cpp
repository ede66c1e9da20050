/*
 * Percent-encodes and decodes URL bytes through a 128-entry table built at compile time, in which
 * each ASCII byte holds one bit per encode set that contains it. in_percent_encode_set reads that
 * table and counts every byte from 0x80 up as a member; append_percent_encoded escapes byte by
 * byte with it, and percent_encode wraps that into a new string. percent_decode does not use the
 * sets.
 */
#include "base/url_percent.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace zelo {
namespace {

// One row of the table's source: a set and its printable members; build_table adds the controls to
// every set itself.
struct SetMembers {
    PercentEncodeSet set;
    std::string_view printable;  // members between 0x20 and 0x7E; controls and 0x7F are in every set
};

// The sets written out in full: they do not nest in a single chain (fragment has "`" but not "#").
constexpr SetMembers kSets[] = {
    {PercentEncodeSet::C0Control, ""},
    {PercentEncodeSet::Fragment, " \"<>`"},
    {PercentEncodeSet::Query, " \"#<>"},
    {PercentEncodeSet::SpecialQuery, " \"#<>'"},
    {PercentEncodeSet::Path, " \"#<>?^`{}"},
    {PercentEncodeSet::Userinfo, " \"#<>?^`{}/:;=@[\\]|"},
    {PercentEncodeSet::Component, " \"#<>?^`{}/:;=@[\\]|$%&+,"},
    {PercentEncodeSet::FormUrlencoded, " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~"},
};

// A set's bit comes from its enumerator's position, so the eight sets take bits 0 to 7 and fit in
// 16 bits.
constexpr uint16_t bit(PercentEncodeSet set) {
    return static_cast<uint16_t>(1u << static_cast<unsigned>(set));
}

// For each set it marks 0x00 to 0x1F, 0x7F and each listed printable byte, so a byte in several
// sets carries several bits.
constexpr std::array<uint16_t, 128> build_table() {
    std::array<uint16_t, 128> table{};
    for (const auto& members : kSets) {
        for (unsigned c = 0; c < 0x20; ++c) {
            table[c] = static_cast<uint16_t>(table[c] | bit(members.set));
        }
        table[0x7F] = static_cast<uint16_t>(table[0x7F] | bit(members.set));
        for (const char c : members.printable) {
            const auto byte = static_cast<unsigned char>(c);
            table[byte] = static_cast<uint16_t>(table[byte] | bit(members.set));
        }
    }
    return table;
}

constexpr std::array<uint16_t, 128> kTable = build_table();
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool in_percent_encode_set(PercentEncodeSet set, unsigned char byte) {
    if (byte >= 0x80)
        return true;
    return (kTable[byte] & bit(set)) != 0;
}

void append_percent_encoded(std::string& out, std::string_view bytes, PercentEncodeSet set) {
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (in_percent_encode_set(set, byte)) {
            out.push_back('%');
            // Writes the high nibble, then the low one, in upper case: space (0x20) becomes "%20"
            // and byte 0xE9 becomes "%E9".
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
}

std::string percent_encode(std::string_view bytes, PercentEncodeSet set) {
    std::string out;
    out.reserve(bytes.size());
    append_percent_encoded(out, bytes, set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both following characters must exist and pass hex_digit_value: in "a%2" the "%" is at i
        // = 1 and 1 + 2 < 3 fails, so it is copied as it is.
        const bool escape = text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                            hex_digit_value(text[i + 2]) >= 0;
        if (escape) {
            out.push_back(
                static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            // Together with the loop's ++i this steps past the "%" and both digits.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace zelo
