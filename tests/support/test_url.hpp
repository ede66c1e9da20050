// URLs that tests write as text. Header-only; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"

namespace zelo::test {

// The parsed URL; a text that does not parse is a mistake in the test itself.
inline Url url_of(std::string_view text) {
    auto url = parse_url(text);
    if (!url) {
        throw std::runtime_error("test URL does not parse: " + std::string(text));
    }
    return *url;
}

inline std::vector<Url> urls_of(const std::vector<std::string>& texts) {
    std::vector<Url> urls;
    for (const auto& text : texts) {
        urls.push_back(url_of(text));
    }
    return urls;
}

}  // namespace zelo::test
