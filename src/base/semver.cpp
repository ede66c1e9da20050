/*
 * Parses, prints and orders Semantic Versioning 2.0.0 strings. parse_semver takes the build after
 * the first '+', then the pre-release after the first '-' of the rest, and then needs exactly
 * three numeric core parts. compare_precedence compares the core numbers, then pre-release
 * identifiers one by one, and ignores the build entirely.
 */
#include "base/semver.hpp"

#include <charconv>
#include <tuple>
#include <vector>

#include "base/text.hpp"

namespace zelo {
namespace {

bool is_identifier_char(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-';
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_ascii_digit(c)) {
            return false;
        }
    }
    return !s.empty();
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // "0" passes but "01" does not; values above the uint64_t range fail in from_chars.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// Dot-separated non-empty identifiers; numeric ones in a pre-release may not have leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    if (s.empty()) {
        return false;
    }
    for (std::string_view part : split_on(s, '.')) {
        if (part.empty()) {
            return false;
        }
        for (char c : part) {
            if (!is_identifier_char(c)) {
                return false;
            }
        }
        // numeric_rule is true only for a pre-release, so "001" is accepted in a build but not in
        // a pre-release.
        if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) {
        out += "-" + pre_release;
    }
    if (!build.empty()) {
        out += "+" + build;
    }
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // '+' is split off first, so a '-' inside the build ("1.0.0+build-1") stays in the build.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    // Only the first '-' splits, so "1.0.0-alpha-1" has the pre-release "alpha-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre_release, true)) {
            return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    auto parts = split_on(text, '.');
    if (parts.size() != 3) {
        return std::nullopt;
    }
    auto major = parse_number(parts[0]);
    auto minor = parse_number(parts[1]);
    auto patch = parse_number(parts[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) {
        return c;
    }
    // A version with a pre-release ranks below the same version without one.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // true ranks above false, so 1.0.0-alpha < 1.0.0; two empty pre-releases compare equal, so
        // builds are never compared.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    auto left = split_on(a.pre_release, '.');
    auto right = split_on(b.pre_release, '.');
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        bool ln = all_digits(left[i]);
        bool rn = all_digits(right[i]);
        if (ln && rn) {
            // For example "10" against "9": the longer one is the larger, without converting
            // either to a number.
            auto c = left[i].size() <=> right[i].size();  // no leading zeros, so length orders first
            if (c == 0) {
                c = left[i] <=> right[i];
            }
            if (c != 0) {
                return c;
            }
        } else if (ln != rn) {
            // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
            return ln ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = left[i] <=> right[i]; c != 0) {
            return c;
        }
    }
    // When one list is a prefix of the other, the longer ranks higher: "alpha" < "alpha.1".
    return left.size() <=> right.size();
}

}  // namespace zelo
