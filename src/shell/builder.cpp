#include "shell/builder.hpp"

namespace zelo::shell {

namespace {
constexpr const char* kShellName = "zelo-shell";
}

bool is_reserved_service_name(const std::string& name) {
    return name == "core" || name == kShellName;
}

}  // namespace zelo::shell
