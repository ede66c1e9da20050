// Semantic versions (semver.org 2.0.0): parsing and precedence. Plain values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelo {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // without the leading '-'; empty when absent
    std::string build;        // without the leading '+'; empty when absent

    std::string to_string() const;
};

// Strict: three numbers without leading zeros, optional pre-release and build identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence as semver.org section 11; the build part is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace zelo
