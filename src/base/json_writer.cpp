/*
 * Writes a json tree as canonical compact text by recursion: write_value dispatches on the stored
 * kind, numbers go through to_chars, strings through write_json_string, and objects through
 * write_object. When every key of an object is valid UTF-8, write_object relies on the map's own
 * byte order; otherwise it repairs the keys, sorts them again and drops repeats. The recursion
 * depth follows the tree's nesting, so trees from read_json recurse at most kJsonMaxDepth levels.
 */
#include "base/json.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace zelo {
namespace {

using nlohmann::json;

void write_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t plain_begin = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.substr(plain_begin, i - plain_begin));
        // The next plain run starts after the byte just escaped.
        plain_begin = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"':
            case '\\':
                out.push_back(static_cast<char>(c));
                break;
            case '\b':
                out.push_back('b');
                break;
            case '\f':
                out.push_back('f');
                break;
            case '\n':
                out.push_back('n');
                break;
            case '\r':
                out.push_back('r');
                break;
            case '\t':
                out.push_back('t');
                break;
            default:
                out.append("u00");
                // c is below 0x20 here, so its high digit is always 0 or 1.
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
                break;
        }
    }
    out.append(text.substr(plain_begin));
    out.push_back('"');
}

void write_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buffer[32];
    // to_chars without a format or precision gives the shortest text that reads back to the same double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    out.append(text);
    // Without a '.' or an exponent the text would read back as an integer: 3.0 prints as "3" and
    // becomes "3.0", and -0.0 becomes "-0.0".
    if (text.find_first_of(".e") == std::string_view::npos) {
        out.append(".0");
    }
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
    // 24 bytes hold the 20 digits of the largest uint64_t and the sign with 19 digits of the
    // smallest int64_t.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void write_value(std::string& out, const json& value);

void write_object(std::string& out, const json::object_t& members) {
    out.push_back('{');
    // Keys that are all valid are written as stored, with no copy and no sort.
    const bool keys_valid = std::all_of(members.begin(), members.end(),
                                        [](const auto& member) { return is_valid_utf8(member.first); });
    if (keys_valid) {
        // std::string orders by unsigned bytes (char_traits<char>::lt), which is canonical order.
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            write_escaped(out, key);
            out.push_back(':');
            write_value(out, member);
        }
    } else {
        // Replacing invalid bytes can change the order and make two keys equal.
        std::vector<std::pair<std::string, const json*>> repaired;
        repaired.reserve(members.size());
        for (const auto& [key, member] : members) {
            repaired.emplace_back(utf8_replace_invalid(key), &member);
        }
        // A stable sort keeps equal repaired keys in their original map order, so the skip below
        // keeps the one whose original key sorts first.
        std::stable_sort(repaired.begin(), repaired.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < repaired.size(); ++i) {
            if (i > 0 && repaired[i].first == repaired[i - 1].first) {
                continue;
            }
            // The first key of each run of equal keys is always written, so i > 0 means a member
            // has already been written and a comma is needed.
            if (i > 0) {
                out.push_back(',');
            }
            write_escaped(out, repaired[i].first);
            out.push_back(':');
            write_value(out, *repaired[i].second);
        }
    }
    out.push_back('}');
}

void write_value(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        case json::value_t::number_unsigned:
            write_integer(out, value.get<json::number_unsigned_t>());
            return;
        case json::value_t::number_integer:
            write_integer(out, value.get<json::number_integer_t>());
            return;
        case json::value_t::number_float:
            write_double(out, value.get<json::number_float_t>());
            return;
        case json::value_t::string:
            // Strings go through write_json_string so that invalid UTF-8 is replaced.
            write_json_string(out, value.get_ref<const json::string_t&>());
            return;
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_ref<const json::array_t&>()) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                write_value(out, element);
            }
            out.push_back(']');
            return;
        }
        case json::value_t::object:
            write_object(out, value.get_ref<const json::object_t&>());
            return;
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded:
            out.append("null");
            return;
    }
    // Reached only for a type value outside the listed kinds.
    out.append("null");
}

}  // namespace

std::string write_json(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

void write_json_string(std::string& out, std::string_view text) {
    // Checking validity first avoids a repaired copy for the common valid string.
    if (is_valid_utf8(text)) {
        write_escaped(out, text);
    } else {
        write_escaped(out, utf8_replace_invalid(text));
    }
}

}  // namespace zelo
