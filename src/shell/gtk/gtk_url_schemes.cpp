// URL schemes and launch links: the desktop entry that makes this program the user's handler of its schemes,
// and the link the program was started with or handed later.
#include <gio/gdesktopappinfo.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/file_replace.hpp"
#include "base/text.hpp"
#include "shell/deep_link.hpp"
#include "shell/gtk/desktop_entry.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace zelo::gtk {
namespace {

using shell::ShellError;

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file in one step, so the desktop never reads half an entry; leaves it alone when it already
// holds the text (its time stamp then keeps telling when it last changed).
Expected<void, ShellError> write_if_changed(const std::filesystem::path& path, const std::string& text) {
    if (read_whole_file(path) == text) {
        return {};
    }
    // A desktop entry is readable by everyone, as the desktop's own ones are.
    constexpr auto kMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                           std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    if (auto replaced = replace_file_contents(path, text, kMode); !replaced) {
        return make_unexpected(ShellError{replaced.error()});
    }
    return {};
}

// GIO keeps an index of each applications folder and refreshes it when its file monitor reports a change,
// which comes a moment after the write (up to a few seconds when the folder did not exist at the first look).
GObjectPtr<GDesktopAppInfo> wait_for_desktop_entry(const std::string& desktop_id) {
    constexpr auto kStep = std::chrono::milliseconds(50);
    constexpr int kSteps = 120;
    for (int step = 0;; ++step) {
        auto info = GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new(desktop_id.c_str()));
        if (info || step == kSteps) {
            return info;
        }
        std::this_thread::sleep_for(kStep);
    }
}

}  // namespace

Expected<void, ShellError> GtkShell::register_url_scheme(const std::string& scheme) {
    if (!is_valid_uri_scheme(scheme)) {
        return make_unexpected(ShellError{"`" + scheme + "` is not a URL scheme"});
    }
    const auto& config = m_context.config;
    // A desktop file id is made of dot-separated names of letters, digits, '-' and '_'.
    bool usable_id = !config.identifier.empty() && config.identifier.front() != '.' &&
                     config.identifier.find_first_not_of(
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                         "0123456789-_.") == std::string::npos;
    if (!usable_id) {
        return make_unexpected(ShellError{"the application identifier cannot name a desktop entry"});
    }
    auto program = executable_path();
    if (!program) {
        return make_unexpected(program.error());
    }
    // GIO looks for the entry's program before it expands field codes, so a '%' (doubled, as the format asks)
    // names a file that does not exist and GIO refuses the entry.
    if (program->string().find('%') != std::string::npos) {
        return make_unexpected(ShellError{"cannot register the URL scheme " + scheme +
                                          ": GIO cannot start a program whose path holds '%' (" +
                                          program->string() + ")"});
    }
    auto exec = exec_program_value(program->string());
    if (!exec) {
        return make_unexpected(
            ShellError{"cannot register the URL scheme " + scheme + ": " + exec.error().text()});
    }
    // The entry claims every configured scheme, so registering one never drops another.
    auto schemes = config.url_schemes;
    schemes.push_back(scheme);
    DesktopEntryValues values{config.product_name.empty() ? config.identifier : config.product_name, *exec,
                              scheme_mime_types(schemes)};
    std::string text = fill_desktop_entry(desktop_entry_template(), values);

    std::filesystem::path folder = std::filesystem::path(g_get_user_data_dir()) / "applications";
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) {
        return make_unexpected(ShellError{"cannot create " + folder.string() + ": " + made.message()});
    }
    std::string desktop_id = desktop_entry_id(config.identifier) + ".desktop";
    if (auto written = write_if_changed(folder / desktop_id, text); !written) {
        return written;
    }

    // GIO checks an entry's program before anything else and refuses the entry when it finds no such file.
    auto direct = GObjectPtr<GDesktopAppInfo>::adopt(
        g_desktop_app_info_new_from_filename((folder / desktop_id).c_str()));
    if (!direct) {
        return make_unexpected(ShellError{"the desktop refuses the entry " + (folder / desktop_id).string()});
    }
    auto info = wait_for_desktop_entry(desktop_id);
    if (!info) {
        return make_unexpected(
            ShellError{"the desktop does not find the entry " + (folder / desktop_id).string()});
    }
    std::string mime_type = "x-scheme-handler/" + ascii_lowercase_copy(scheme);
    GErrorPtr error;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), mime_type.c_str(), error.out())) {
        return make_unexpected(ShellError{"cannot make " + desktop_id + " the handler of " + mime_type +
                                          ": " + error.message()});
    }
    return {};
}

void GtkShell::set_launch_arguments(const std::vector<std::string>& args) {
    m_current_launch_link = shell::launch_link_from_arguments(args, m_context.config.url_schemes);
}

Expected<std::vector<std::string>, ShellError> GtkShell::current_launch_urls() {
    return call([this] {
        std::vector<std::string> links;
        if (m_current_launch_link) {
            links.push_back(*m_current_launch_link);
        }
        return links;
    });
}

}  // namespace zelo::gtk
