#include "app/downloads.hpp"

namespace zelo::app {

std::string download_file_name(const std::filesystem::path&, const std::optional<Url>&) {
    return "download";
}

FileNameParts split_file_name(std::string_view name) {
    return {std::string(name), {}};
}

std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name,
                                         const PathExists&) {
    return folder / name;
}

std::filesystem::path download_folder(shell::Shell& shell) {
    return shell.temp_folder();
}

shell::Toast download_toast(const shell::DownloadEvent&) {
    return {};
}

bool on_download(shell::Shell&, const shell::WindowRef&, shell::DownloadEvent&) {
    return true;
}

}  // namespace zelo::app
