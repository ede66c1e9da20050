/*
 * Takes the one argument after the program's path, parses it as a URL and returns its href when
 * the scheme equals any listed scheme, ignoring ASCII case.
 */
#include "shell/deep_link.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

namespace zelo::shell {

std::optional<std::string> launch_link_from_arguments(const std::vector<std::string>& args,
                                                      const std::vector<std::string>& schemes) {
    // Index 0 is the program's path, so a second URL or any extra flag gives nothing.
    if (args.size() != 2) {
        return std::nullopt;
    }
    auto url = parse_url(args[1]);
    if (!url) {
        return std::nullopt;
    }
    for (const auto& scheme : schemes) {
        if (ascii_iequals(url->scheme(), scheme)) {
            return url->href();
        }
    }
    return std::nullopt;
}

}  // namespace zelo::shell
