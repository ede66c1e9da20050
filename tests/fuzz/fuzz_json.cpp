// libFuzzer target for the strict JSON reader and the canonical writer.
#include "base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;

bool contains_double(const json& value) {
    if (value.is_number_float()) {
        return true;
    }
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (contains_double(element)) {
                return true;
            }
        }
    }
    return false;
}

// Canonical text must read back to the same value and be its own canonical form.
void check_round_trip(const json& value) {
    const std::string canonical = zelo::write_json(value);
    const auto again = zelo::read_json(canonical);
    if (!again || *again != value || zelo::write_json(*again) != canonical) {
        __builtin_trap();
    }
    // Without doubles (whose short forms may differ) nlohmann writes the same text for valid UTF-8.
    if (!contains_double(value) && value.dump() != canonical) {
        __builtin_trap();
    }
}

// Where we may reject what nlohmann's own parser accepts: it skips a byte order mark, stops at a NUL,
// has no depth limit and keeps the last of duplicate keys.
bool is_deliberate_difference(const zelo::JsonError& error) {
    return error.message == "byte order mark before the value" ||
           error.message == "NUL byte after the value" || error.message.starts_with("nesting deeper than");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto strict = zelo::read_json(text, zelo::DuplicateKeys::Reject);
    const auto last_wins = zelo::read_json(text, zelo::DuplicateKeys::KeepLast);
    if (strict) {
        // Without duplicates the policy makes no difference.
        if (!last_wins || *last_wins != *strict) {
            __builtin_trap();
        }
        check_round_trip(*strict);
    } else if (strict.error().offset > size) {
        __builtin_trap();
    }
    if (last_wins) {
        check_round_trip(*last_wins);
    } else if (last_wins.error().offset > size) {
        __builtin_trap();
    }

    // Differential check against nlohmann's parser (no exceptions, no comments).
    const json theirs = json::parse(text.begin(), text.end(), nullptr, false, false);
    if (last_wins) {
        if (theirs.is_discarded() || theirs != *last_wins ||
            zelo::write_json(theirs) != zelo::write_json(*last_wins)) {
            __builtin_trap();
        }
    } else if (!theirs.is_discarded() && !is_deliberate_difference(last_wins.error())) {
        __builtin_trap();
    }
    return 0;
}
