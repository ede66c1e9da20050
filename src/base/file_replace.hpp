// Replacing a whole file so that readers and crashes only ever see the old content or the new one. Plain C
// and C++ file calls; any thread (two writers of one file must take turns).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zelo {

// Writes `bytes` to a new file next to `path` (same folder, so the rename stays on one file system), then
// renames it over `path`. On any failure the new file is removed and `path` keeps what it held; the error
// says which step failed. The folder must exist. The new file gets the mode new files get (umask applies).
Expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zelo
