// Which launch arguments carry a link for the program. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelo::shell {

// The link in an argument list made of the program's path and exactly one URL whose scheme is one of
// `schemes` (compared without regard to ASCII case); nothing for any other list.
std::optional<std::string> launch_link_from_arguments(const std::vector<std::string>& args,
                                                      const std::vector<std::string>& schemes);

}  // namespace zelo::shell
