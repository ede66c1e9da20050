/*
 * Builds the desktop entry that registers the program as a handler for its URL schemes. The
 * program's path is checked, given Exec-key quoting and then string-value escaping, in that order.
 * The scheme list becomes lowercased MimeType items with duplicates dropped. The escaped name and
 * both values are then pasted into the template in one left-to-right pass. Scheme syntax is
 * checked on its own, against RFC 3986.
 */
#include "shell/gtk/desktop_entry.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/text.hpp"

namespace zelo::gtk {
namespace {

// The characters that force quoting (freedesktop.org Desktop Entry standard, "The Exec key").
constexpr std::string_view kReservedCharacters = " \t\n\"'\\><~|&;$*?#()`";
// Inside double quotes these still mean something to the command-line parser and get a backslash.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
    // An empty argument is quoted so it still shows as an argument instead of leaving nothing on
    // the line.
    bool needs_quotes =
        argument.empty() || argument.find_first_of(kReservedCharacters) != std::string_view::npos;
    std::string out;
    if (needs_quotes) {
        out += '"';
    }
    for (char c : argument) {
        // Every character in kEscapedInQuotes is also reserved, so an unquoted argument never
        // holds one and the test only matters inside quotes.
        if (needs_quotes && kEscapedInQuotes.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
        // Field codes are expanded before the line is split into arguments, quotes or not.
        if (c == '%') {
            // Example: a b% becomes "a b%%", quoted for the space with the percent sign doubled.
            out += '%';
        }
    }
    if (needs_quotes) {
        out += '"';
    }
    return out;
}

std::string escape_string_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Expected<std::string, DesktopEntryError> exec_program_value(std::string_view program) {
    if (!is_valid_utf8(program)) {
        return make_unexpected(DesktopEntryError{"the program's path is not UTF-8"});
    }
    for (char c : program) {
        auto byte = static_cast<unsigned char>(c);
        // Only these three control characters have an escape in the file.
        if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7f) {
            return make_unexpected(DesktopEntryError{"the program's path holds a control character"});
        }
    }
    // Checked after the byte loop, though an empty path passes both earlier checks unchanged
    // anyway.
    if (program.empty()) {
        return make_unexpected(DesktopEntryError{"the program's path is empty"});
    }
    // Quoting comes before escaping: the path a\b is quoted for its reserved backslash to "a\\b",
    // and string escaping then doubles both backslashes to "a\\\\b".
    return escape_string_value(quote_exec_argument(program));
}

std::string desktop_entry_id(std::string_view identifier) {
    return std::string(identifier);
}

std::string scheme_mime_types(const std::vector<std::string>& schemes) {
    std::string out;
    std::vector<std::string> seen;
    for (const auto& scheme : schemes) {
        // The duplicate check runs on the lowercased text, so {"Zelo", "zelo", "x"} gives
        // x-scheme-handler/zelo;x-scheme-handler/x; and the first spelling keeps its place.
        auto lower = ascii_lowercase_copy(scheme);
        if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
            continue;
        }
        out += "x-scheme-handler/" + lower + ";";
        seen.push_back(std::move(lower));
    }
    return out;
}

bool is_valid_uri_scheme(std::string_view scheme) {
    // The first character must be a letter, so "1abc" and "+x" fail; the loop then checks that
    // character again, which does no harm.
    if (scheme.empty() || !is_ascii_alpha(static_cast<unsigned char>(scheme.front()))) {
        return false;
    }
    for (char c : scheme) {
        auto u = static_cast<unsigned char>(c);
        if (!is_ascii_alpha(u) && !is_ascii_digit(u) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

std::string fill_desktop_entry(std::string_view template_text, const DesktopEntryValues& values) {
    const std::pair<std::string_view, std::string> fills[] = {
        {"@NAME@", escape_string_value(values.name)},
        {"@EXEC@", values.exec},
        {"@MIME_TYPES@", values.mime_types},
    };
    // One pass over the template: a value that happens to contain a placeholder is not filled again.
    std::string text;
    for (std::size_t at = 0; at < template_text.size();) {
        auto rest = template_text.substr(at);
        // The first placeholder matching at the current position is used; none is a prefix of
        // another, so the order of fills never changes the result.
        auto fill = std::find_if(std::begin(fills), std::end(fills),
                                 [&](const auto& entry) { return rest.starts_with(entry.first); });
        if (fill != std::end(fills)) {
            text += fill->second;
            at += fill->first.size();
        } else {
            // Text outside placeholders, a lone '@' included, is copied one byte at a time;
            // "Exec=@EXEC@" with exec "/a b" gives Exec="/a b".
            text += template_text[at++];
        }
    }
    return text;
}

}  // namespace zelo::gtk
