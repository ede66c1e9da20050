// The settings file: its exact bytes, what the reader accepts, where it lives and how it is replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "app/settings_file.hpp"
#include "base/file_replace.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_folder.hpp"

namespace zelo::app {

// Readable failure output for the tables below.
void PrintTo(const Settings& settings, std::ostream* out) {
    *out << (settings.last_page ? "Settings{\"" + *settings.last_page + "\"}"
                                : std::string("Settings{none}"));
}

namespace {

namespace fs = std::filesystem;
using test::file_bytes;
using test::TempFolder;
using namespace std::string_literals;

void put_file(const fs::path& path, std::string_view bytes) {
    // trunc drops earlier content, so a shorter write leaves no tail behind.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// This lists file names only, to show that no temporary file is left beside the target.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The page has a query and a fragment, so the writer test shows that such characters pass through
// unescaped.
const std::string kPage = "https://zelo.ai/agents/7?tab=runs#top";

// Sets the process's umask for one test and puts the old one back.
class ScopedUmask {
  public:
    // umask returns the previous mask, which is kept so the destructor can put it back. Copying is
    // deleted so it is restored only once.
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t m_old;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    // This masks to the permission and special bits and uses lstat so a link reports its own mode.
    // On failure 07777 matches none of the expected modes, so a missing path fails the check.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

TEST(SettingsWriter, WritesTheExactBytes) {
    struct Case {
        const char* name;
        Settings settings;
        std::string bytes;
    };
    // The writer indents with two spaces, puts one member per line and adds no newline after the
    // closing brace. nullopt writes null, while an empty string writes "".
    const Case cases[] = {
        {"page", {kPage}, "{\n  \"last_page\": \"https://zelo.ai/agents/7?tab=runs#top\"\n}"},
        {"none", {std::nullopt}, "{\n  \"last_page\": null\n}"},
        {"empty text", {""}, "{\n  \"last_page\": \"\"\n}"},
        // Short escapes where JSON has them, \u00xx (lower case) for the other controls; the solidus, DEL
        // and non-ASCII text stay as they are.
        {"escapes",
         {"q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9"s},
         "{\n  \"last_page\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_settings(c.settings), c.bytes);
    }
}

TEST(SettingsReader, AcceptsOnlyTheDocumentShapes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Settings> expected;  // nullopt: unreadable
    };
    // An object without last_page reads as Settings with no page, which is not the same as
    // unreadable (nullopt).
    const Settings none{};
    const Settings page{"https://zelo.ai/a"};
    // Readable shapes are an object in which last_page, if present, appears once and holds a
    // string or null, and a one-element array holding a string or null. Every other row gives
    // nullopt.
    const Case cases[] = {
        {"what the writer writes", "{\n  \"last_page\": \"https://zelo.ai/a\"\n}", page},
        {"null value", R"({"last_page":null})", none},
        {"empty object", "{}", none},
        {"other members only", R"({"theme":"dark","n":[1,{"a":null}],"b":true})", none},
        {"other members beside the page", R"({"x":1,"last_page":"https://zelo.ai/a","y":{}})", page},
        {"white space around", " \t\r\n{ \"last_page\" : \"https://zelo.ai/a\" }\n\r\t ", page},
        {"escapes are decoded", R"({"last_page":"https:\/\/zelo.ai\/a"})", page},
        {"escaped key", R"({"last_p\u0061ge":"https://zelo.ai/a"})", page},
        {"not tested as a URL", R"({"last_page":"not a url"})", Settings{"not a url"}},
        {"one-element array, string", R"(["https://zelo.ai/a"])", page},
        {"one-element array, null", "[null]", none},
        {"empty array", "[]", std::nullopt},
        {"two-element array", R"(["https://zelo.ai/a","b"])", std::nullopt},
        {"array holding a number", "[5]", std::nullopt},
        {"array holding an object", R"([{"last_page":"x"}])", std::nullopt},
        {"second last_page", R"({"last_page":"a","last_page":"b"})", std::nullopt},
        {"second last_page, both null", R"({"last_page":null,"last_page":null})", std::nullopt},
        {"second last_page, spelt with an escape", R"({"last_page":"a","last_p\u0061ge":"a"})", std::nullopt},
        // Decision: only "last_page" must be unique. A repeated other member is ignored like any other one,
        // and a repetition inside another member's value is that value's business.
        {"repeated other member", R"({"x":1,"last_page":"https://zelo.ai/a","x":2})", page},
        {"last_page repeated one level down", R"({"x":{"last_page":1,"last_page":2},"last_page":null})",
         none},
        {"number value", R"({"last_page":5})", std::nullopt},
        {"boolean value", R"({"last_page":true})", std::nullopt},
        {"object value", R"({"last_page":{}})", std::nullopt},
        {"top-level null", "null", std::nullopt},
        {"top-level string", R"("https://zelo.ai/a")", std::nullopt},
        {"top-level number", "5", std::nullopt},
        {"trailing text", R"({"last_page":null} x)", std::nullopt},
        {"two values", "{} {}", std::nullopt},
        {"broken JSON", R"({"last_page":)", std::nullopt},
        {"comment", R"({"last_page":null /* c */})", std::nullopt},
        {"empty file", "", std::nullopt},
        {"white space only", " \n", std::nullopt},
        {"invalid UTF-8 in the value", "{\"last_page\":\"\xFF\"}", std::nullopt},
        {"invalid UTF-8 in an ignored member", "{\"x\":\"\xC3\x28\",\"last_page\":null}", std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"NUL after the value", "{}\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_settings(c.bytes), c.expected);
    }
}

TEST(SettingsReader, ReadsBackWhatTheWriterWrote) {
    // The values include empty text, which must stay distinct from no page, and every short
    // escape.
    const Settings values[] = {{std::nullopt}, {kPage}, {""}, {"\"\\/\b\f\n\r\t\x01\x7f\xF0\x9F\x98\x80"}};
    for (const auto& value : values) {
        SCOPED_TRACE(value.last_page.value_or("(none)"));
        EXPECT_EQ(read_settings(write_settings(value)), value);
    }
}

TEST(SettingsPath, PrefersTheApplicationDataFolder) {
    test::FakeShell shell;
    shell.app_data = "/home/u/.config/app.zeloai.zelo";
    shell.temp = "/var/tmp";
    // settings.json goes directly inside the application data folder.
    EXPECT_EQ(settings_path(shell), fs::path("/home/u/.config/app.zeloai.zelo/settings.json"));

    // No identifier folder under the temporary folder.
    shell.failing_operations = {"app_data_folder"};
    EXPECT_EQ(settings_path(shell), fs::path("/var/tmp/settings.json"));
}

TEST(ReadLastPage, GivesThePageOnlyFromAReadableFile) {
    TempFolder folder;
    const auto path = folder.path() / "settings.json";
    // read_last_page turns every failure into nullopt: a missing file, refused content, and a
    // folder at the path.
    EXPECT_EQ(read_last_page(path), std::nullopt) << "missing file";

    put_file(path, write_settings({kPage}));
    EXPECT_EQ(read_last_page(path), kPage);

    put_file(path, R"({"last_page":"a","last_page":"b"})");
    EXPECT_EQ(read_last_page(path), std::nullopt) << "refused content";

    EXPECT_EQ(read_last_page(folder.path()), std::nullopt) << "a folder, not a file";
}

class ReplaceSettingsFileTest : public ::testing::Test {
  protected:
    TempFolder m_root;
    // Neither folder exists yet, so the tests can watch the replacement create both levels.
    fs::path m_folder = m_root.path() / "config" / "app.zeloai.zelo";
    fs::path m_path = m_folder / "settings.json";
    // This is valid content that the failure tests expect to survive.
    const std::string m_old = write_settings({"https://zelo.ai/old"});
};

TEST_F(ReplaceSettingsFileTest, CreatesTheFolderTreeAndTheFile) {
    ASSERT_TRUE(replace_settings_file(m_path, {kPage}));
    EXPECT_EQ(file_bytes(m_path), write_settings({kPage}));
    // Exactly one name is left in the folder, so no helper file remains next to the result.
    EXPECT_EQ(names_in(m_folder), std::set<std::string>{"settings.json"}) << "no temporary file left";
}

TEST_F(ReplaceSettingsFileTest, ReplacesAnExistingFile) {
    fs::create_directories(m_folder);
    // The old file is longer than the new content, so any leftover tail would fail the exact-bytes
    // check.
    put_file(m_path, m_old + "and a much longer tail than the new content has");
    ASSERT_TRUE(replace_settings_file(m_path, {std::nullopt}));
    EXPECT_EQ(file_bytes(m_path), "{\n  \"last_page\": null\n}");
    EXPECT_EQ(names_in(m_folder), std::set<std::string>{"settings.json"});
}

// The file holds the pages the user visits: only its owner may read it, whatever the umask, and a file that
// another version left readable to all becomes private when it is replaced.
TEST_F(ReplaceSettingsFileTest, FolderAndFileAreTheOwnersOnly) {
    // Under umask 022 a plain create would give 0755 folders and a 0644 file, so the checks show
    // the modes are set regardless of the mask.
    ScopedUmask umask(022);
    ASSERT_TRUE(replace_settings_file(m_path, {kPage}));
    EXPECT_EQ(mode_of(m_root.path() / "config"), 0700u) << "a folder it made on the way";
    EXPECT_EQ(mode_of(m_folder), 0700u);
    EXPECT_EQ(mode_of(m_path), 0600u);

    // The file is made readable to all first, as another version might have left it.
    ASSERT_EQ(::chmod(m_path.c_str(), 0644), 0);
    ASSERT_TRUE(replace_settings_file(m_path, {std::nullopt}));
    EXPECT_EQ(mode_of(m_path), 0600u) << "the replaced file";
    EXPECT_EQ(file_bytes(m_path), write_settings({std::nullopt}));

    // A folder that exists keeps the mode its owner gave it.
    const fs::path shared = m_root.path() / "shared";
    // This folder already exists with 0755, which the replacement must leave alone while still
    // making the file 0600.
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_TRUE(replace_settings_file(shared / "settings.json", {kPage}));
    EXPECT_EQ(mode_of(shared), 0755u);
    EXPECT_EQ(mode_of(shared / "settings.json"), 0600u);
}

// Other files keep the mode their writer asks for (a desktop entry is read by everyone), even under a umask
// that would take it away.
TEST_F(ReplaceSettingsFileTest, ReplacedFilesGetTheModeAskedFor) {
    // umask 077 would strip the group and other read bits from a new file, so 0644 shows
    // replace_file_contents applies the mode it is given.
    ScopedUmask umask(077);
    fs::create_directories(m_folder);
    const fs::path entry = m_folder / "app.desktop";
    ASSERT_TRUE(replace_file_contents(
        entry, "[Desktop Entry]\n",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read));
    EXPECT_EQ(mode_of(entry), 0644u);
    EXPECT_EQ(names_in(m_folder), std::set<std::string>{"app.desktop"});
}

TEST_F(ReplaceSettingsFileTest, ReadOnlyFolderKeepsTheOldFile) {
    // Root can write into a folder without write permission, so the replace would not fail.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders; the write-failure tests cover the clean-up";
    }
    fs::create_directories(m_folder);
    put_file(m_path, m_old);
    // Read and execute only: the folder can be entered, but nothing new can be created in it.
    fs::permissions(m_folder, fs::perms::owner_read | fs::perms::owner_exec);
    const auto result = replace_settings_file(m_path, {kPage});
    // Permissions are restored before any assertion, so a failed check cannot leave a folder that
    // TempFolder cannot remove.
    fs::permissions(m_folder, fs::perms::owner_all);
    ASSERT_FALSE(result);
    // The error names the folder it could not write into.
    EXPECT_NE(result.error().find(m_folder.string()), std::string::npos) << result.error();
    EXPECT_EQ(file_bytes(m_path), m_old);
    EXPECT_EQ(names_in(m_folder), std::set<std::string>{"settings.json"});
}

// A file-size limit makes the write stop part-way, as a full disk does; it applies to root too.
TEST_F(ReplaceSettingsFileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
    fs::create_directories(m_folder);
    put_file(m_path, m_old);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small_limit = old_limit;
    // Ten bytes is shorter than the settings content, so the write stops part-way.
    small_limit.rlim_cur = 10;
    // With SIGXFSZ ignored, an over-limit write fails with an error instead of killing the test
    // process. The handler is set before the limit.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small_limit), 0);
    // The limit and the handler are put back right after the call, before any assertion can end
    // the test early.
    const auto result = replace_settings_file(m_path, {kPage});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("could not write ")) << result.error();
    EXPECT_EQ(file_bytes(m_path), m_old);
    EXPECT_EQ(names_in(m_folder), std::set<std::string>{"settings.json"});
}

TEST_F(ReplaceSettingsFileTest, FailedRenameLeavesNoTemporaryFile) {
    // A folder in the file's place refuses to be replaced by a file.
    fs::create_directories(m_path / "inside");
    const auto result = replace_settings_file(m_path, {kPage});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("could not replace ")) << result.error();
    // The folder and what it holds stay in place.
    EXPECT_TRUE(fs::is_directory(m_path / "inside"));
    EXPECT_EQ(names_in(m_folder), std::set<std::string>{"settings.json"});
}

TEST_F(ReplaceSettingsFileTest, UncreatableFolderIsAnError) {
    // A regular file named config blocks creating the folder tree.
    put_file(m_root.path() / "config", "a file where the folder should be");
    const auto result = replace_settings_file(m_path, {kPage});
    ASSERT_FALSE(result);
    // Nothing else is created beside the blocking file.
    EXPECT_EQ(names_in(m_root.path()), std::set<std::string>{"config"});
}

}  // namespace
}  // namespace zelo::app
