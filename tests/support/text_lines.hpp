// Splitting a text into lines for tests that compare files line by line. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace zelo::test {

// The lines of TEXT without their "\n"; a last line without one counts as a line too.
inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string_view> parts = split_on(text, '\n');
    if (text.empty() || text.back() == '\n') {
        parts.pop_back();
    }
    return {parts.begin(), parts.end()};
}

}  // namespace zelo::test
