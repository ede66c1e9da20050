// Replacing a whole file so that readers and crashes only ever see the old content or the new one, and making
// the folders it goes in, each with the access it needs whatever the umask. Plain C and POSIX file calls;
// any thread (two writers of one file must take turns).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zelo {

// A name beside `path` that nobody else uses, for a file that will replace it: its name behind a dot, then
// random hex.
std::filesystem::path unique_name_beside(const std::filesystem::path& path);
// Whether `candidate` is a name unique_name_beside(path) could have given.
bool is_unique_name_beside(const std::filesystem::path& candidate, const std::filesystem::path& path);

// Makes `folder` and every missing folder above it with exactly `mode`; folders that exist keep theirs.
Expected<void, std::string> make_folders(const std::filesystem::path& folder, std::filesystem::perms mode);

// Makes `folder` (and every missing folder above it) the owner's only: made 0700, or narrowed to 0700 when it
// exists with a wider mode, as a folder made under an earlier umask would. For folders the program owns.
Expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

// Writes `bytes` to a new file next to `path` (same folder, so the rename stays on one file system), then
// renames it over `path`. On any failure the new file is removed and `path` keeps what it held; the error
// says which step failed. The folder must exist. The new file has exactly `mode` from its first moment, so a
// private file is never readable by others, not even while it is being written.
Expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                                  std::filesystem::perms mode);

// Makes the finished file `from` have exactly `mode`, flushes it to disk, renames it over `to` and flushes
// their folder, so that even after a power cut `to` is the whole old file or the whole new one. Both must be
// in one folder; `from` must be a regular file and not a link. On failure `from` is left where it was.
Expected<void, std::string> move_file_over(const std::filesystem::path& from, const std::filesystem::path& to,
                                           std::filesystem::perms mode);

}  // namespace zelo
