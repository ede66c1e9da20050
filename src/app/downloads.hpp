// Downloads: every download a web view of the program starts goes ahead, saved without asking in the user's
// Downloads folder under a name no file has yet, and its outcome is shown as a toast. The handler runs on the
// main thread; the pure functions below are its rules, for any thread.
#pragma once

#ifndef ZELO_APP_LAYER
#error "app/downloads.hpp is private to the app layer"
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

// The name a download is saved under: the file name of the engine's proposal, else the last segment of the
// URL's path (as it stands, percent escapes kept), else "download". A name that could reach outside the
// folder it is saved in ("..", ".", or one with a path separator or a NUL) is no name.
std::string download_file_name(const std::filesystem::path& proposed, const std::optional<Url>& url);

struct FileNameParts {
    std::string stem;
    std::string extension;  // "" or "." followed by what follows the last dot
};

// The name split at its last dot; a name without one, or whose only dot leads, is all stem.
FileNameParts split_file_name(std::string_view name);

// Whether a path is taken (its file information can be read; a dangling symbolic link is taken).
using PathExists = std::function<bool(const std::filesystem::path& path)>;

// Where NAME goes in FOLDER: the plain name when free, else the first free "stem (n).ext" for n = 2 ... 999,
// else the plain name after all.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name,
                                         const PathExists& exists);

// The folder downloads are saved in: the user's Downloads folder (made when missing), else the profile
// folder, else the temporary folder.
std::filesystem::path download_folder(shell::Shell& shell);

// The toast that tells how a finished download went ("Downloaded" / "Download failed").
shell::Toast download_toast(const shell::DownloadEvent& finished);

// The download handler of every web view: chooses the destination of a started download (an absolute path
// that was free when tested; nothing is created to reserve it), shows the toast of a finished one (from a
// task, since showing may wait). Always true: every download is allowed. Main
// thread.
bool on_download(shell::Shell& shell, const shell::WindowRef& window, shell::DownloadEvent& event);

}  // namespace zelo::app
