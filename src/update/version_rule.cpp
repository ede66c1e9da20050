/*
 * Only strictly greater precedence counts, so an equal version never reinstalls.
 */
#include "update/version_rule.hpp"

namespace zelo::update {

bool is_newer_version(const SemVer& offered, const SemVer& running) {
    return compare_precedence(offered, running) == std::strong_ordering::greater;
}

}  // namespace zelo::update
