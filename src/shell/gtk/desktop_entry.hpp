// Writing the desktop entry that makes this program a handler of its URL schemes: quoting for the Exec key
// and the entry's text. Pure functions with no GTK types, so tests may include it; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace zelo::gtk {

struct DesktopEntryError {
    std::string message;
    const std::string& text() const { return message; }
};

// One command-line argument as the Exec key wants it before the file's own escaping: wrapped in double quotes
// when it holds a reserved character (or is empty), with '"', '`', '$' and '\' escaped inside the quotes, and
// every '%' doubled so that no field code appears by accident (freedesktop.org Desktop Entry standard, "The
// Exec key").
std::string quote_exec_argument(std::string_view argument);

// The escaping every value of type string gets in the file: '\' becomes "\\", and newline, tab and carriage
// return become "\n", "\t" and "\r" (freedesktop.org Desktop Entry standard, "Possible value types").
std::string escape_string_value(std::string_view value);

// The program's path as the Exec key's first argument: quoted, then escaped as a string value. Fails for an
// empty path, or one that is not UTF-8 or holds a control character the file cannot carry.
Expected<std::string, DesktopEntryError> exec_program_value(std::string_view program);

// "x-scheme-handler/<scheme>;" for each scheme, in order, each once.
std::string scheme_mime_types(const std::vector<std::string>& schemes);

// True for a URI scheme as RFC 3986 section 3.1 allows it: a letter, then letters, digits, '+', '-' or '.'.
bool is_valid_uri_scheme(std::string_view scheme);

struct DesktopEntryValues {
    std::string name;        // shown nowhere (the entry has NoDisplay), but required by the format
    std::string exec;        // from exec_program_value
    std::string mime_types;  // from scheme_mime_types
};

// The template with @NAME@, @EXEC@ and @MIME_TYPES@ replaced (the template itself adds the URL's field code);
// the name gets the string escaping here.
std::string fill_desktop_entry(std::string_view template_text, const DesktopEntryValues& values);

// The desktop-file id of the program's entry (installed as "<id>.desktop"): its identifier. Desktops match
// it against the "desktop-entry" hint of a toast, for instance.
std::string desktop_entry_id(std::string_view identifier);

// The entry template that the build compiles in from icons/app.desktop.in.
std::string_view desktop_entry_template();

}  // namespace zelo::gtk
