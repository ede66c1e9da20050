#include "app/downloads.hpp"

#include <system_error>

#include "app/app_state.hpp"
#include "app/navigation.hpp"
#include "base/diag.hpp"
#include "base/text.hpp"

namespace zelo::app {
namespace {

constexpr std::string_view kFallbackName = "download";
constexpr int kFirstNumber = 2;
constexpr int kLastNumber = 999;

// A candidate only becomes a name when, joined to the folder, it names an entry directly inside it.
bool is_safe_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The path's last component as UTF-8 text; paths come from the engine or the file system and may hold any
// bytes.
std::string file_name_text(const std::filesystem::path& path) {
    return utf8_replace_invalid(path.filename().native());
}

std::string last_url_segment(const std::optional<Url>& url) {
    if (!url || url->has_opaque_path()) {
        return {};
    }
    std::string_view path = url->path();
    if (path.empty() || path.front() != '/') {
        return {};
    }
    return std::string(path.substr(path.rfind('/') + 1));
}

// Anything that occupies the path counts, a dangling symbolic link included: the engine would refuse to
// write over it or follow it somewhere else.
bool path_is_taken(const std::filesystem::path& path) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

// Whether FOLDER is the user's home folder, where a name with a leading dot would be one of the user's own
// settings files (.profile, .bashrc, ...), read at the next login.
bool is_home_folder(shell::Shell& shell, const std::filesystem::path& folder) {
    auto home = shell.profile_folder();
    std::error_code error;
    return home && std::filesystem::equivalent(folder, *home, error) && !error;
}

// The name without its leading dots, as browsers save a downloaded file; "download" when nothing is left.
std::string without_leading_dots(const std::string& name) {
    auto first = name.find_first_not_of('.');
    return first == std::string::npos ? std::string(kFallbackName) : name.substr(first);
}

void show_download_toast(shell::Shell& shell, shell::Toast toast) {
    // Showing waits for the notification service, which the main thread must not.
    shell.spawn_task("download-toast", [&shell, toast = std::move(toast)] {
        auto shown = shell.show_toast(toast);
        if (!shown) {
            diag_line("notification: " + shown.error().text());
        }
    });
}

}  // namespace

std::string download_file_name(const std::filesystem::path& proposed, const std::optional<Url>& url) {
    // Only the last component of the proposal: "../x" and "/etc/x" both come down to "x".
    if (auto name = file_name_text(proposed); is_safe_file_name(name)) {
        return name;
    }
    if (auto segment = last_url_segment(url); is_safe_file_name(segment)) {
        return segment;
    }
    return std::string(kFallbackName);
}

FileNameParts split_file_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {std::string(name), {}};
    }
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name,
                                         const PathExists& exists) {
    auto plain = folder / name;
    if (!exists(plain)) {
        return plain;
    }
    auto parts = split_file_name(name);
    for (int n = kFirstNumber; n <= kLastNumber; ++n) {
        auto candidate = folder / (parts.stem + " (" + std::to_string(n) + ")" + parts.extension);
        if (!exists(candidate)) {
            return candidate;
        }
    }
    // Every number is taken: the engine refuses to overwrite the plain name, so the download fails instead
    // of replacing one of the user's files.
    return plain;
}

std::filesystem::path download_folder(shell::Shell& shell) {
    if (auto downloads = shell.downloads_folder()) {
        std::error_code error;
        std::filesystem::create_directories(*downloads, error);
        if (!error && std::filesystem::is_directory(*downloads, error)) {
            return *downloads;
        }
    }
    if (auto profile = shell.profile_folder()) {
        return *profile;
    }
    return shell.temp_folder();
}

shell::Toast download_toast(const shell::DownloadEvent& finished) {
    auto name = finished.path.empty() ? std::string() : file_name_text(finished.path);
    if (name.empty()) {
        name = finished.url;
    }
    if (finished.success) {
        return {"Downloaded", fill_placeholder("{} is in your Downloads folder.", name)};
    }
    return {"Download failed", fill_placeholder("{} did not finish.", name)};
}

bool on_download(shell::Shell& shell, const shell::WindowRef&, shell::DownloadEvent& event) {
    if (event.kind == shell::DownloadEvent::Kind::Finished) {
        show_download_toast(shell, download_toast(event));
        return true;
    }
    std::optional<Url> url;
    if (auto parsed = parse_url(event.url)) {
        url = std::move(*parsed);
        // A link the page followed ends here instead of in a page: the page stays, and so does its record.
        if (auto* state = lookup_managed_state(shell)) {
            undo_download_navigation(*state, *url);
        }
    }
    auto name = download_file_name(event.path, url);
    // The known folders are absolute already; should one not be and the working folder be gone, the path
    // stays relative and the engine cancels the download rather than guess.
    auto folder = download_folder(shell);
    std::error_code error;
    if (auto absolute = std::filesystem::absolute(folder, error); !error) {
        folder = std::move(absolute);
    }
    if (is_home_folder(shell, folder)) {
        name = without_leading_dots(name);
    }
    event.path = free_download_path(folder, name, path_is_taken);
    return true;
}

}  // namespace zelo::app
