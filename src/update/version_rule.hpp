// Which version the updater offers: only one of strictly greater precedence than the running one (semver.org
// section 11, pre-releases below their release), never a downgrade. Pure; any thread.
#pragma once

#include <string_view>

#include "base/semver.hpp"

namespace zelo::update {

bool is_newer_version(const SemVer& offered, const SemVer& running);

}  // namespace zelo::update
