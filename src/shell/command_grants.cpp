#include "shell/command_grants.hpp"

#include <algorithm>

namespace zelo::shell {
namespace {

// "*" matches any run of bytes, the empty one included; every other byte matches itself. Greedy with one
// backtrack point, so the cost stays proportional to the product of the lengths at worst.
bool glob_matches(std::string_view pattern, std::string_view text) {
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool origin_matches(const GrantOrigin& granted, const CallOrigin& caller) {
    if (granted.kind == GrantOrigin::Kind::Local) {
        return caller.local_content;
    }
    if (caller.local_content) {
        return false;
    }
    for (const auto& pattern : granted.url_patterns) {
        if (glob_matches(pattern, caller.page_url)) {
            return true;
        }
    }
    return false;
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    for (const auto& pattern : patterns) {
        if (label_matches(pattern, label)) {
            return true;
        }
    }
    return false;
}

// Each window holds one web view, labelled like the window.
bool entry_covers(const GrantEntry& entry, const CallOrigin& caller) {
    return origin_matches(entry.origin, caller) &&
           (any_label_matches(entry.window_patterns, caller.window_label) ||
            any_label_matches(entry.webview_patterns, caller.window_label));
}

}  // namespace

std::string not_allowed_by_acl_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

bool label_matches(std::string_view pattern, std::string_view label) {
    if (pattern.find('*') == std::string_view::npos) {
        return pattern == label;
    }
    return glob_matches(pattern, label);
}

bool scope_allows(const CommandScope& scope, std::string_view key, std::string_view value) {
    const std::string name(key);
    auto matches = [&](const nlohmann::json& entry) {
        const auto member = entry.is_object() ? entry.find(name) : entry.end();
        return member != entry.end() && member->is_string() &&
               glob_matches(member->get<std::string>(), value);
    };
    return std::none_of(scope.denied.begin(), scope.denied.end(), matches) &&
           std::any_of(scope.allowed.begin(), scope.allowed.end(), matches);
}

Expected<CallRoute, std::string> check_page_call(const CommandGrants& grants, const CallOrigin& origin,
                                                 std::string_view command) {
    const bool shell_command = command.starts_with(kShellCommandPrefix);
    // The program grants nothing for its own commands: its pages may call them from any window.
    if (!shell_command && origin.local_content) {
        return CallRoute::Program;
    }
    const std::string key(command);
    if (auto denied = grants.denied.find(key); denied != grants.denied.end()) {
        for (const auto& entry : denied->second) {
            if (origin_matches(entry.origin, origin)) {
                return make_unexpected(not_allowed_by_acl_text(command));
            }
        }
    }
    if (auto allowed = grants.allowed.find(key); allowed != grants.allowed.end()) {
        for (const auto& entry : allowed->second) {
            if (entry_covers(entry, origin)) {
                return shell_command ? CallRoute::Shell : CallRoute::Program;
            }
        }
    }
    return make_unexpected(not_allowed_by_acl_text(command));
}

}  // namespace zelo::shell
