// Known folders and the program's own file.
#include <glib.h>

#include <system_error>

#include "shell/gtk/gtk_shell_impl.hpp"

namespace zelo::gtk {

Expected<std::filesystem::path, shell::ShellError> GtkShell::app_data_folder() {
    // The XDG config folder is where settings belong on Linux; it plays the part of roaming application data.
    const gchar* config = g_get_user_config_dir();
    if (config == nullptr || config[0] != '/') {
        return make_unexpected(shell::ShellError{"the user's configuration folder is unknown"});
    }
    const auto& identifier = m_context.config.identifier;
    if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." ||
        identifier == "..") {
        return make_unexpected(shell::ShellError{"the application identifier cannot name a folder"});
    }
    return std::filesystem::path(config) / identifier;
}

std::filesystem::path GtkShell::temp_folder() {
    return g_get_tmp_dir();  // $TMPDIR, else the system's temporary folder; never empty
}

Expected<std::filesystem::path, shell::ShellError> GtkShell::downloads_folder() {
    // Without a user-dirs.dirs the XDG download folder is unknown; "Downloads" at home is what desktops make.
    const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads != nullptr && downloads[0] == '/') {
        return std::filesystem::path(downloads);
    }
    return profile_folder().map([](const std::filesystem::path& home) { return home / "Downloads"; });
}

Expected<std::filesystem::path, shell::ShellError> GtkShell::profile_folder() {
    const gchar* home = g_get_home_dir();
    if (home == nullptr || home[0] != '/') {
        return make_unexpected(shell::ShellError{"the user's home folder is unknown"});
    }
    return std::filesystem::path(home);
}

Expected<std::filesystem::path, shell::ShellError> read_executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return make_unexpected(shell::ShellError{"the program's path cannot be read: " + error.message()});
    }
    return path;
}

Expected<std::filesystem::path, shell::ShellError> GtkShell::executable_path() {
    // Read at start: once an update has replaced the file, the kernel names the running one "... (deleted)".
    return m_executable;
}

}  // namespace zelo::gtk
