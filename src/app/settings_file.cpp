#include "app/settings_file.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/file_replace.hpp"
#include "base/json.hpp"

namespace zelo::app {
namespace {

constexpr std::string_view kLastPageKey = "last_page";

// The value of "last_page": a string, or null for none; any other kind makes the file unreadable.
std::optional<Settings> settings_from_value(const nlohmann::json& value) {
    if (value.is_null()) {
        return Settings{};
    }
    if (value.is_string()) {
        return Settings{value.get_ref<const std::string&>()};
    }
    return std::nullopt;
}

}  // namespace

std::string write_settings(const Settings& settings) {
    std::string out = "{\n  ";
    write_json_string(out, kLastPageKey);
    out.append(": ");
    if (settings.last_page) {
        write_json_string(out, *settings.last_page);
    } else {
        out.append("null");
    }
    out.append("\n}");
    return out;
}

std::optional<Settings> read_settings(std::string_view bytes) {
    // Repeated keys other than "last_page" are ignored like any other member, so the tree keeps the last one
    // and the repetition of "last_page" alone is checked separately.
    auto value = read_json(bytes, DuplicateKeys::KeepLast);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_array()) {
        if (value->size() != 1) {
            return std::nullopt;
        }
        return settings_from_value(value->front());
    }
    if (!value->is_object()) {
        return std::nullopt;
    }
    const auto* member = json_object_member(*value, kLastPageKey);
    if (member == nullptr) {
        return Settings{};
    }
    if (count_top_level_keys(bytes, kLastPageKey) > 1) {
        return std::nullopt;
    }
    return settings_from_value(*member);
}

std::filesystem::path settings_path(shell::Shell& shell) {
    if (auto folder = shell.app_data_folder()) {
        std::error_code error;
        if (std::filesystem::is_directory(*folder, error)) {
            // Failing that, the next recorded page still writes its file 0600; only the names would show.
            (void)make_private_folder(*folder);
        }
        return *folder / kSettingsFileName;
    }
    return shell.temp_folder() / kSettingsFileName;
}

std::optional<std::string> read_last_page(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) {
        return std::nullopt;
    }
    auto settings = read_settings(std::move(bytes).str());
    if (!settings) {
        return std::nullopt;
    }
    return std::move(settings->last_page);
}

Expected<void, std::string> replace_settings_file(const std::filesystem::path& path,
                                                  const Settings& settings) {
    // The pages a user visits are theirs alone: the folder and the file are the owner's only.
    constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    if (auto made = make_folders(path.parent_path(), kOwnerOnly | std::filesystem::perms::owner_exec);
        !made) {
        return made;
    }
    // Written on the main thread at every recorded navigation, so the file is not synced to disk: the rename
    // already keeps a crashed or full-disk write from leaving half a file.
    return replace_file_contents(path, write_settings(settings), kOwnerOnly);
}

}  // namespace zelo::app
