// The desktop entry that registers the program's URL schemes: Exec quoting and escaping, MIME types, the
// text.
#include "shell/gtk/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace zelo::gtk {
namespace {

struct ExecCase {
    const char* name;
    std::string path;
    std::string exec;  // as it must appear in the file after "Exec="
};

// Each case runs exec_program_value on a path and compares the result with the exact text after
// "Exec=". For "backslash takes four": one backslash gets a quoting backslash (two), then string
// escaping doubles each of them (four). For "everything at once", the space forces double quotes,
// '"', '$' and '`' become \\", \\$ and \\`, the backslash becomes four, and "100%" becomes
// "100%%".
TEST(DesktopEntry, ProgramPathsAreQuotedAndEscapedForTheExecKey) {
    // Each expected value follows the freedesktop.org Desktop Entry standard's two layers: quoting (reserved
    // characters force double quotes; '"', '`', '$' and '\' get a backslash inside them), then the string
    // escaping, which doubles every backslash. '%' is doubled wherever it stands.
    const ExecCase cases[] = {
        {"plain path stays bare", "/usr/bin/zelo", "/usr/bin/zelo"},
        {"space", "/opt/My Apps/zelo", R"("/opt/My Apps/zelo")"},
        {"double quote", R"(/opt/a"b/zelo)", R"("/opt/a\\"b/zelo")"},
        {"dollar", "/opt/$HOME/zelo", R"("/opt/\\$HOME/zelo")"},
        {"backslash takes four", R"(/opt/a\b/zelo)", R"("/opt/a\\\\b/zelo")"},
        {"backticks", "/opt/`id`/zelo", R"("/opt/\\`id\\`/zelo")"},
        {"percent alone is not reserved", "/opt/100%/zelo", "/opt/100%%/zelo"},
        {"percent inside quotes", "/opt/50 %u/zelo", R"("/opt/50 %%u/zelo")"},
        {"single quote is quoted, not escaped", "/opt/it's/zelo", R"("/opt/it's/zelo")"},
        {"other reserved characters", "/opt/~a&b;c|d(e)<f>*?#/zelo", R"("/opt/~a&b;c|d(e)<f>*?#/zelo")"},
        {"non-ASCII stays as UTF-8", "/home/zoë/Zelo/zelo", "/home/zoë/Zelo/zelo"},
        {"non-ASCII with a space", "/home/José Núñez/zelo", R"("/home/José Núñez/zelo")"},
        {"newline and tab use the string escapes", "/opt/a\nb\tc/zelo", R"("/opt/a\nb\tc/zelo")"},
        {"everything at once", R"(/t/"$`\ 100%)", R"("/t/\\"\\$\\`\\\\ 100%%")"},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since one loop runs every case.
        SCOPED_TRACE(c.name);
        auto exec = exec_program_value(c.path);
        // Stops the case when a result is missing, before the dereference below, and prints the
        // error text the function gave.
        ASSERT_TRUE(exec) << exec.error().text();
        EXPECT_EQ(*exec, c.exec);
    }
}

// Invalid or overlong UTF-8, control characters, DEL and the empty path each make
// exec_program_value return no value, not an escaped string.
TEST(DesktopEntry, PathsTheFileCannotCarryAreRefused) {
    const std::pair<const char*, std::string> cases[] = {
        {"not UTF-8", "/opt/\xff\xfe/zelo"},
        {"overlong UTF-8", "/opt/\xc0\xaf/zelo"},
        {"control character",
         "/opt/a\x01"
         "b/zelo"},
        {"delete", "/opt/a\x7f/zelo"},
        {"empty", ""},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(exec_program_value(path));
    }
}

// An empty argument written bare would leave nothing between the separators, so it is written as
// two double quotes.
TEST(DesktopEntry, EmptyArgumentsAreQuoted) {
    EXPECT_EQ(quote_exec_argument(""), R"("")");
}

// Schemes are lower-cased and compared after lower-casing, so "ZeloAI" repeats "zeloai" and is
// dropped. Order is first appearance, and every entry ends in ';'. An empty list gives an empty
// string, not a lone ';'.
TEST(DesktopEntry, MimeTypesListEachSchemeOnceInLowerCase) {
    EXPECT_EQ(scheme_mime_types({"zeloai", "ZeloAI", "com.example.app-1"}),
              "x-scheme-handler/zeloai;x-scheme-handler/com.example.app-1;");
    EXPECT_EQ(scheme_mime_types({}), "");
}

// A scheme must start with a letter and go on with letters, digits, '+', '-' or '.', all ASCII. So
// "1abc", "-a", a space, '/', ':', a newline, a non-ASCII letter and the empty string are all
// refused.
TEST(DesktopEntry, SchemesFollowTheUriSyntax) {
    for (const char* good : {"zeloai", "a", "com.googleusercontent.apps.123-abc", "x+y", "Z9"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(is_valid_uri_scheme(good));
    }
    for (const char* bad : {"", "1abc", "-a", "a b", "a/b", "a:b", "zelo\n", "é"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_valid_uri_scheme(bad));
    }
}

// The name gets only the string escaping, so its one backslash becomes two. The Exec value arrives
// already quoted and gets " %u" after it.
TEST(DesktopEntry, TheCompiledInTemplateGivesACompleteEntry) {
    auto exec = exec_program_value("/opt/Zelo App/zelo");
    ASSERT_TRUE(exec);
    auto text = fill_desktop_entry(desktop_entry_template(),
                                   {"Zelo\\Test", *exec, scheme_mime_types({"zeloai", "zelo-dev"})});
    EXPECT_EQ(text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Zelo\\\\Test\n"
              "Exec=\"/opt/Zelo App/zelo\" %u\n"
              "MimeType=x-scheme-handler/zeloai;x-scheme-handler/zelo-dev;\n"
              "NoDisplay=true\n"
              "Terminal=false\n");
}

// Placeholders are replaced in a single pass over the template, so a value that contains a
// placeholder name stays as written and is not filled again.
TEST(DesktopEntry, AValueThatLooksLikeAPlaceholderIsNotFilledAgain) {
    auto text = fill_desktop_entry("Name=@NAME@\nExec=@EXEC@\nMimeType=@MIME_TYPES@\n",
                                   {"@EXEC@", "/opt/@MIME_TYPES@/zelo", "x-scheme-handler/a;"});
    EXPECT_EQ(text, "Name=@EXEC@\nExec=/opt/@MIME_TYPES@/zelo\nMimeType=x-scheme-handler/a;\n");
}

}  // namespace
}  // namespace zelo::gtk
