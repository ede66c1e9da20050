// Command grants: which page may call which command, and the check the shell makes before any page call runs.
// Plain values fixed when the application context is built; read-only afterwards, so any thread may check.
// Owned by the application context.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "shell/command.hpp"

namespace zelo::shell {

// Names of the shell's own commands begin with this; every other name is one of the program's commands.
inline constexpr std::string_view kShellCommandPrefix = "plugin:";

// The pages an entry covers: the program's own pages (served on the local asset origin), or remote pages
// whose URL matches one of the patterns.
struct GrantOrigin {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::vector<std::string> url_patterns;  // remote entries only; "*" stands for any run of characters

    static GrantOrigin local() { return {}; }
    static GrantOrigin remote(std::vector<std::string> patterns) {
        return {Kind::Remote, std::move(patterns)};
    }

    friend bool operator==(const GrantOrigin&, const GrantOrigin&) = default;
};

// Allowed and denied values of a scope, e.g. the opener's URL patterns ({"url": "https://*"}).
struct CommandScope {
    std::vector<nlohmann::json> allowed;
    std::vector<nlohmann::json> denied;

    friend bool operator==(const CommandScope&, const CommandScope&) = default;
};

struct GrantEntry {
    GrantOrigin origin;
    // Labels of windows and of web views the entry covers: exact names, or globs when they hold "*".
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<CommandScope> scope;

    friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

// Keys are "plugin:" + section or service + "|" + command, compared byte for byte.
struct CommandGrants {
    std::map<std::string, std::vector<GrantEntry>> allowed;
    std::map<std::string, std::vector<GrantEntry>> denied;
    // By service name.
    std::map<std::string, CommandScope> global_scopes;
};

// Where a call that passed the check goes.
enum class CallRoute { Program, Shell };

// "Command {command} not allowed by ACL".
std::string not_allowed_by_acl_text(std::string_view command);

// True when a label pattern matches a label: byte for byte, or as a glob when the pattern holds "*".
bool label_matches(std::string_view pattern, std::string_view label);

// Whether a scope lets VALUE through as its member KEY (e.g. "url"): no denied pattern matches it and an
// allowed one does. Patterns are globs like those of remote origins.
bool scope_allows(const CommandScope& scope, std::string_view key, std::string_view value);

// Judges one page call. Local pages reach the program's commands in any window; every other call needs an
// entry of `allowed` that covers the page and its window (or web view), and none of `denied`. Web views are
// labelled like the window that holds them. The error is the text the page's call is rejected with.
Expected<CallRoute, std::string> check_page_call(const CommandGrants& grants, const CallOrigin& origin,
                                                 std::string_view command);

}  // namespace zelo::shell
