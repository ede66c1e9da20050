// The settings file "settings.json": its record, its exact bytes, its strict reader, where it lives and how
// it is replaced. Pure functions and file calls; any thread (the program writes it on the main thread).
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/settings_file.hpp is private to the app layer"
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

struct Settings {
    std::optional<std::string> last_page;

    friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

// "{\n  \"last_page\": VALUE\n}" with VALUE a JSON string or null; no final line break.
std::string write_settings(const Settings& settings);

// The file's bytes as read at start-up: UTF-8 holding an object (or a one-element array) as described in
// write_settings. Anything else gives nothing.
std::optional<Settings> read_settings(std::string_view bytes);

// The application-data folder joined with "settings.json", else the temporary folder joined with it. An
// application-data folder that exists already is made the owner's only (an earlier version made it with the
// umask's mode); a missing one is left for the first recorded page to make.
std::filesystem::path settings_path(shell::Shell& shell);

// The last page kept in the file at `path`; none when it is missing, unreadable or refused. Silent.
std::optional<std::string> read_last_page(const std::filesystem::path& path);

// Writes the whole file so that a crash or a full disk leaves either the old or the new content: the bytes go
// to a new file in the same folder, which then replaces the old one. Creates missing folders. The folders it
// makes are 0700 and the file is 0600, whatever the umask.
Expected<void, std::string> replace_settings_file(const std::filesystem::path& path,
                                                  const Settings& settings);

}  // namespace zelo::app
