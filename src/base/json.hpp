// Strict JSON reading (RFC 8259) for stored files and service answers, and canonical compact writing.
// Pure functions on nlohmann::json values; usable from any thread. Owned by the base layer.
#pragma once

#include "base/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelo {

// What to do when one object names the same key twice.
enum class DuplicateKeys { Reject, KeepLast };

struct JsonError {
    std::string message;  // short, never quotes the input (answers may carry tokens)
    size_t offset = 0;    // byte offset in the text where the fault was found

    // "message at byte N"
    std::string to_text() const;
};

// Deepest nesting of arrays and objects read_json accepts.
inline constexpr size_t kJsonMaxDepth = 512;

// Reads exactly one JSON value surrounded only by space, tab, LF and CR. Rejects a byte order mark,
// comments, trailing text, invalid UTF-8, lone surrogate escapes, nesting deeper than kJsonMaxDepth and,
// under DuplicateKeys::Reject, a key repeated within one object. Numbers keep nlohmann's kinds: plain
// digits that fit are unsigned, negative integers that fit are signed, everything else is a double.
// Never throws.
Expected<nlohmann::json, JsonError> read_json(std::string_view text,
                                              DuplicateKeys policy = DuplicateKeys::Reject);

// Canonical compact text: no white space, members in ascending byte order of their keys, minimal
// escaping (lower-case \u00xx for other control characters, "/" and non-ASCII written as themselves),
// invalid UTF-8 replaced by U+FFFD, integers exact, doubles in the shortest form that reads back to the
// same value (always with a "." or an exponent, so they stay doubles). NaN, infinities and binary values
// have no JSON form and are written as null. Should two keys become equal once invalid UTF-8 in them is
// replaced, only the member whose original key sorts first is written.
std::string write_json(const nlohmann::json& value);

// Appends one JSON string literal, quotes included, escaped exactly as write_json does.
void write_json_string(std::string& out, std::string_view text);

// The value when it was written as plain digits that fit in 64 bits (what read_json stores as unsigned);
// nullopt for signs (even "-0"), fractions, exponents, out-of-range numbers and non-numbers.
std::optional<uint64_t> json_u64(const nlohmann::json& value);

// How many members of the outermost object are named `key` (after escapes are decoded). Stored formats that
// keep only some keys strict use it after read_json(text, DuplicateKeys::KeepLast) accepted the text: that
// tree holds one member per key, so a repetition is only visible while the text is read. 0 for other values.
size_t count_top_level_keys(std::string_view text, std::string_view key);

// The member `key` of an object, or nullptr when `value` is not an object or has no such member.
const nlohmann::json* json_object_member(const nlohmann::json& value, std::string_view key);

// The member `key` when it is a string; the view points into `value`.
std::optional<std::string_view> json_string(const nlohmann::json& value, std::string_view key);

}  // namespace zelo
