#include "update/updater.hpp"

namespace zelo::update {

Expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json&) {
    return make_unexpected(std::string("not built yet"));
}

UpdaterBuilder new_updater_builder(shell::Shell& shell) {
    UpdaterBuilder builder;
    builder.shell = &shell;
    return builder;
}

Expected<std::unique_ptr<Updater>, std::string> build_updater(UpdaterBuilder) {
    return make_unexpected(std::string("not built yet"));
}

PackageUpdater::PackageUpdater(shell::Shell& shell, UpdaterBuilder builder, MinisignPublicKey key,
                               std::shared_ptr<HttpClient> client)
    : m_shell(shell), m_builder(std::move(builder)), m_key(key), m_client(std::move(client)) {}

Expected<std::optional<AvailableUpdate>, std::string> PackageUpdater::check_for_update() {
    return make_unexpected(std::string("not built yet"));
}

Expected<void, std::string> PackageUpdater::download_and_install(const AvailableUpdate&) {
    return make_unexpected(std::string("not built yet"));
}

Expected<std::filesystem::path, std::string> PackageUpdater::download_update(const AvailableUpdate&) {
    return make_unexpected(std::string("not built yet"));
}

Expected<void, std::string> PackageUpdater::verify_update_signature(const AvailableUpdate&,
                                                                    const std::filesystem::path&) {
    return make_unexpected(std::string("not built yet"));
}

Expected<void, std::string> PackageUpdater::install_update(const std::filesystem::path&) {
    return make_unexpected(std::string("not built yet"));
}

}  // namespace zelo::update
