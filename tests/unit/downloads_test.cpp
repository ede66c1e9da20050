// Downloads: the name a download is saved under, the free-name search in a real folder, the folder and its
// fallbacks, the toasts of finished downloads and the handler every web view gets.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "app/downloads.hpp"
#include "app/main_window.hpp"
#include "app/navigation.hpp"
#include "app/settings_file.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_folder.hpp"

namespace zelo::app {
namespace {

namespace fs = std::filesystem;
using shell::DownloadEvent;
using test::FakeShell;
using test::TempFolder;

const shell::WindowRef kWindow{1, "main"};

std::optional<Url> optional_url(const std::string& text) {
    auto url = parse_url(text);
    if (!url) {
        return std::nullopt;
    }
    return *url;
}

DownloadEvent started(std::string url, fs::path proposed) {
    return {DownloadEvent::Kind::Started, std::move(url), std::move(proposed), false};
}

DownloadEvent finished(std::string url, fs::path path, bool success) {
    return {DownloadEvent::Kind::Finished, std::move(url), std::move(path), success};
}

struct NameCase {
    std::string proposed;
    std::string url;
    std::string expected;
};

void expect_names(const std::vector<NameCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed + " | " + c.url);
        EXPECT_EQ(download_file_name(c.proposed, optional_url(c.url)), c.expected);
    }
}

TEST(Downloads, NameComesFromTheProposalThenTheUrlThenTheFallback) {
    const std::vector<NameCase> cases = {
        {"report.pdf", "https://h.example/files/other.bin", "report.pdf"},
        {"", "https://h.example/files/other.bin", "other.bin"},
        // The query is no part of the path; percent escapes stay as the URL has them.
        {"", "https://h.example/get.php?id=7", "get.php"},
        {"", "https://h.example/files/r%C3%A9sum%C3%A9%20final.pdf", "r%C3%A9sum%C3%A9%20final.pdf"},
        {"", "https://h.example/files/", "download"},
        {"", "https://h.example", "download"},
        {"", "mailto:someone@h.example", "download"},
        {"", "not a url", "download"},
        // Bytes that are not UTF-8 are replaced, the rest of the name kept.
        {"caf\xE9.txt", "https://h.example/x", "caf\xEF\xBF\xBD.txt"},
    };
    expect_names(cases);
}

TEST(Downloads, HostileProposalsNeverNameAnythingOutsideTheFolder) {
    const std::vector<NameCase> cases = {
        {"../x", "https://h.example/y", "x"},
        {"../../etc/passwd", "https://h.example/y", "passwd"},
        {"/etc/x", "https://h.example/y", "x"},
        {"a/b", "https://h.example/y", "b"},
        // No name left in the proposal: the URL's segment, else the fallback.
        {"..", "https://h.example/y", "y"},
        {".", "https://h.example/y", "y"},
        {"a/", "https://h.example/y", "y"},
        {"/etc/..", "https://h.example/y", "y"},
        {"", "https://h.example/y", "y"},
        {std::string("a\0b", 3), "https://h.example/y", "y"},
        {"..", "https://h.example/", "download"},
        // The parser resolves dot segments, escaped ones too; an escaped slash stays escaped, a mere name.
        {"", "https://h.example/files/..", "download"},
        {"", "https://h.example/files/%2E%2E", "download"},
        {"", "https://h.example/files/..%2Fetc", "..%2Fetc"},
    };
    expect_names(cases);
}

TEST(Downloads, SplitsAtTheLastDotUnlessItLeads) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"report.pdf", "report", ".pdf"},     {"archive.tar.gz", "archive.tar", ".gz"},
        {"LICENSE", "LICENSE", ""},           {".env", ".env", ""},
        {".config.json", ".config", ".json"}, {"a.", "a", "."},
    };
    for (const auto& [name, stem, extension] : cases) {
        SCOPED_TRACE(name);
        auto parts = split_file_name(name);
        EXPECT_EQ(parts.stem, stem);
        EXPECT_EQ(parts.extension, extension);
    }
}

struct FreeNameCase {
    std::vector<std::string> taken;
    std::string proposed;
    std::string url;
    std::string expected;
};

// Each case in a fresh Downloads folder of its own, through the handler as the engine calls it.
TEST(Downloads, StartedDownloadGetsTheFirstFreeNameInTheDownloadsFolder) {
    const std::vector<FreeNameCase> cases = {
        {{}, "report.pdf", "https://h.example/r", "report.pdf"},
        {{"report.pdf", "report (2).pdf"}, "report.pdf", "https://h.example/r", "report (3).pdf"},
        // A gap is filled: the search starts at 2 each time.
        {{"report.pdf", "report (3).pdf"}, "report.pdf", "https://h.example/r", "report (2).pdf"},
        {{"LICENSE"}, "LICENSE", "https://h.example/r", "LICENSE (2)"},
        {{".env"}, ".env", "https://h.example/r", ".env (2)"},
        {{"archive.tar.gz"}, "archive.tar.gz", "https://h.example/r", "archive.tar (2).gz"},
        {{"a."}, "a.", "https://h.example/r", "a (2)."},
        {{}, "", "https://h.example/files/", "download"},
        {{"download"}, "", "https://h.example/files/", "download (2)"},
        // Only the numbered names of this name count; another name's numbers do not.
        {{"data.csv", "data (2).txt"}, "data.csv", "https://h.example/r", "data (2).csv"},
        {{}, "../../escape.sh", "https://h.example/r", "escape.sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed + " | " + c.url + " -> " + c.expected);
        TempFolder home;
        FakeShell shell;
        shell.downloads = home.path() / "Downloads";
        for (const auto& name : c.taken) {
            test::write_file_bytes(shell.downloads / name, "old");
        }
        auto event = started(c.url, c.proposed);
        EXPECT_TRUE(on_download(shell, kWindow, event));
        EXPECT_EQ(event.path, shell.downloads / c.expected);
        EXPECT_TRUE(event.path.is_absolute());
        // Only tested, never made: the existing files are untouched and nothing new appears.
        for (const auto& name : c.taken) {
            EXPECT_EQ(test::file_bytes(shell.downloads / name), "old");
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(shell.downloads), fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(c.taken.size()));
    }
}

// Where downloads land in the home folder (no Downloads folder, or the desktop's download folder set to the
// home folder itself), a page must not be able to write one of the user's hidden settings files.
TEST(Downloads, InTheHomeFolderANameLosesItsLeadingDots) {
    TempFolder home;
    FakeShell shell;
    shell.profile = home.path();
    const std::vector<std::pair<std::string, std::string>> cases = {{".bash_profile", "bash_profile"},
                                                                    {"..profile", "profile"},
                                                                    {".env", "env"},
                                                                    {"report.pdf", "report.pdf"}};
    for (const bool downloads_is_home : {false, true}) {
        SCOPED_TRACE(downloads_is_home ? "the download folder is the home folder" : "no download folder");
        shell.failing_operations =
            downloads_is_home ? std::vector<std::string>{} : std::vector<std::string>{"downloads_folder"};
        shell.downloads = home.path();
        for (const auto& [proposed, saved] : cases) {
            auto event = started("https://h.example/" + proposed, "");
            EXPECT_TRUE(on_download(shell, kWindow, event));
            EXPECT_EQ(event.path, home.path() / saved);
        }
    }
    // In a Downloads folder of its own a hidden name is only a name.
    shell.failing_operations.clear();
    shell.downloads = home.path() / "Downloads";
    auto event = started("https://h.example/.env", "");
    EXPECT_TRUE(on_download(shell, kWindow, event));
    EXPECT_EQ(event.path, home.path() / "Downloads" / ".env");
}

TEST(Downloads, EntriesThatAreNoRegularFileAreTakenToo) {
    TempFolder home;
    FakeShell shell;
    shell.downloads = home.path() / "Downloads";
    fs::create_directories(shell.downloads / "report.pdf");
    // A link to nothing: following it would create a file wherever it points.
    fs::create_symlink(home.path() / "nowhere" / "target.pdf", shell.downloads / "report (2).pdf");

    auto event = started("https://h.example/r", "report.pdf");
    EXPECT_TRUE(on_download(shell, kWindow, event));
    EXPECT_EQ(event.path, shell.downloads / "report (3).pdf");
}

TEST(Downloads, WhenEveryNumberIsTakenThePlainNameStandsAfterAll) {
    std::vector<fs::path> asked;
    auto all_taken = [&asked](const fs::path& path) {
        asked.push_back(path);
        return true;
    };
    EXPECT_EQ(free_download_path("/dl", "report.pdf", all_taken), fs::path("/dl/report.pdf"));
    ASSERT_EQ(asked.size(), 999u);
    EXPECT_EQ(asked[0], fs::path("/dl/report.pdf"));
    EXPECT_EQ(asked[1], fs::path("/dl/report (2).pdf"));
    EXPECT_EQ(asked[998], fs::path("/dl/report (999).pdf"));

    // The last number is still tried.
    auto free_at_999 = [](const fs::path& path) { return path != fs::path("/dl/x (999)"); };
    EXPECT_EQ(free_download_path("/dl", "x", free_at_999), fs::path("/dl/x (999)"));
}

enum class Blocked { No, Downloads, DownloadsAndProfile, FileInTheWay };

TEST(Downloads, FolderFallsBackFromDownloadsToProfileToTemp) {
    struct Case {
        const char* what;
        Blocked blocked;
        std::string expected;  // relative to the test's home
    };
    const std::vector<Case> cases = {
        {"missing Downloads folder is made", Blocked::No, "home/Downloads/nested"},
        {"no Downloads folder known", Blocked::Downloads, "home"},
        {"neither Downloads nor home known", Blocked::DownloadsAndProfile, "tmp"},
        {"a file where the folder should be", Blocked::FileInTheWay, "home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder root;
        FakeShell shell;
        shell.profile = root.path() / "home";
        shell.temp = root.path() / "tmp";
        shell.downloads = shell.profile / "Downloads" / "nested";
        if (c.blocked == Blocked::Downloads) {
            shell.failing_operations = {"downloads_folder"};
        } else if (c.blocked == Blocked::DownloadsAndProfile) {
            shell.failing_operations = {"downloads_folder", "profile_folder"};
        } else if (c.blocked == Blocked::FileInTheWay) {
            test::write_file_bytes(shell.profile / "Downloads", "a file");
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(download_folder(shell), root.path() / c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(fs::is_directory(shell.downloads), c.blocked == Blocked::No);
    }
}

TEST(Downloads, AnExistingDownloadsFolderIsUsedAsItIs) {
    TempFolder root;
    FakeShell shell;
    shell.downloads = root.path();
    test::write_file_bytes(root.path() / "keep.txt", "kept");
    EXPECT_EQ(download_folder(shell), root.path());
    EXPECT_EQ(test::file_bytes(root.path() / "keep.txt"), "kept");
}

TEST(Downloads, FinishedDownloadIsToldFromATask) {
    struct Case {
        bool success;
        fs::path path;
        std::string title;
        std::string body;
    };
    const std::string url = "https://h.example/files/report.pdf?v=2";
    const std::vector<Case> cases = {
        {true, "/dl/report (2).pdf", "Downloaded", "report (2).pdf is in your Downloads folder."},
        {false, "/dl/report.pdf", "Download failed", "report.pdf did not finish."},
        {true, "", "Downloaded", url + " is in your Downloads folder."},
        {false, "", "Download failed", url + " did not finish."},
        {false, "/dl/", "Download failed", url + " did not finish."},
        // A name with a placeholder of its own is shown as it is.
        {true, "/dl/{}.txt", "Downloaded", "{}.txt is in your Downloads folder."},
        {true, "/dl/caf\xE9", "Downloaded", "caf\xEF\xBF\xBD is in your Downloads folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.native() + (c.success ? " ok" : " failed"));
        FakeShell shell;
        auto event = finished(url, c.path, c.success);
        EXPECT_TRUE(on_download(shell, kWindow, event));
        // Showing may wait for the notification service: nothing is shown on the main thread.
        EXPECT_TRUE(shell.toasts.empty());
        ASSERT_EQ(shell.tasks.size(), 1u);
        EXPECT_EQ(shell.tasks[0].name, "download-toast");
        EXPECT_LE(shell.tasks[0].name.size(), 15u);
        shell.tasks[0].body();
        ASSERT_EQ(shell.toasts.size(), 1u);
        EXPECT_EQ(shell.toasts[0].title, c.title);
        EXPECT_EQ(shell.toasts[0].body, c.body);
    }
}

TEST(Downloads, AToastThatCannotBeShownGivesOneLinePerDownload) {
    FakeShell shell;
    shell.failing_operations = {"show_toast"};
    auto ok = finished("https://h.example/a", "/dl/a", true);
    auto failed = finished("https://h.example/b", "/dl/b", false);
    EXPECT_TRUE(on_download(shell, kWindow, ok));
    EXPECT_TRUE(on_download(shell, kWindow, failed));
    ASSERT_EQ(shell.tasks.size(), 2u);

    testing::internal::CaptureStderr();
    for (auto& task : shell.tasks) {
        task.body();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zelo] notification: the notification service refused the toast\n"
              "[zelo] notification: the notification service refused the toast\n");
    EXPECT_TRUE(shell.toasts.empty());
}

TEST(Downloads, EveryWebViewOfTheProgramSavesDownloadsInTheDownloadsFolder) {
    TempFolder home;
    FakeShell shell;
    shell.downloads = home.path() / "Downloads";
    ASSERT_TRUE(create_main_window(shell, shell::WindowUrl::app_page("index.html")));
    const auto& handler = shell.window("main")->description.on_download;
    ASSERT_TRUE(handler);

    auto event = started("https://h.example/files/report.pdf", "");
    EXPECT_TRUE(handler(kWindow, event));
    EXPECT_EQ(event.path, shell.downloads / "report.pdf");
}

// The link to a file was recorded as the page to reopen when it was clicked; once it turns out to be a
// download, the page it was clicked on is the one to reopen again.
TEST(Downloads, AFollowedLinkThatDownloadsLeavesThePageToReopen) {
    TempFolder home;
    FakeShell shell;
    shell.downloads = home.path() / "Downloads";
    auto state = std::make_shared<AppState>();
    state->settings_path = home.path() / "settings.json";
    register_app_state(shell, state);
    const std::string page = "https://" + app_url_rules().app_domains.at(0) + "/agents/7";
    ASSERT_TRUE(on_navigation(shell, *parse_url(page)));
    ASSERT_TRUE(on_navigation(shell, *parse_url(page + "/report.pdf")));

    auto event = started(page + "/report.pdf", "report.pdf");
    EXPECT_TRUE(on_download(shell, kWindow, event));
    EXPECT_EQ(state->last_page.get(), page);
    EXPECT_EQ(read_last_page(state->settings_path), page);
    EXPECT_EQ(state->current_page.get()->href(), page);
}

}  // namespace
}  // namespace zelo::app
