// The updater: reads the update manifest from the configured endpoint, decides whether it offers a newer
// version, downloads that version's package for this platform, checks its minisign signature against the
// configured key and hands it to the shell's installer. Built afresh for every check cycle and used by one
// worker thread at a time; owns its own HTTP client.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/semver.hpp"
#include "net/http_client.hpp"
#include "shell/shell.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace zelo::update {

// The "updater" service settings of the application context: {"endpoints": [url, ...], "pubkey": text,
// "windows": {"installMode": text}}.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string public_key;  // base64 of a minisign public-key file
    std::string install_mode;
};
Expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json& settings);

// A newer version the manifest offers, with this platform's package.
struct AvailableUpdate {
    std::string version;          // as the manifest writes it
    std::string current_version;  // the running program's
    std::string notes;
    std::string pub_date;
    std::string platform;
    PlatformPackage package;
};

// "zelo-{version}-{platform}": the name a release's package is signed under, which its signature's trusted
// comment carries in its "file:" field (as minisign writes it: "timestamp:N\tfile:NAME\thashed").
std::string package_file_name(const AvailableUpdate& update);

// What the update task uses; tests of the task put a scripted one in its place.
class Updater {
  public:
    virtual ~Updater() = default;
    // A newer version, nothing when the manifest offers none, or the failure's text.
    virtual Expected<std::optional<AvailableUpdate>, std::string> check_for_update() = 0;
    // Downloads the package, verifies its signature and installs it, in that order; the first failure ends it
    // with its text. A package that fails verification is deleted and never run.
    virtual Expected<void, std::string> download_and_install(const AvailableUpdate& update) = 0;
};

// How an updater is made: from the shell's context unless a test says otherwise.
struct UpdaterBuilder {
    shell::Shell* shell = nullptr;
    UpdaterSettings settings;  // the context's "updater" settings
    SemVer running_version;    // the context's product version
    std::string platform;      // current_update_platform()
    HttpClientOptions http;    // user agent "ZeloWindows/{version}", the client's default limits
    std::chrono::seconds manifest_timeout{30};
    // The whole package download: a server that keeps sending a byte now and then must not hold the update
    // task for good. An hour is room for a package of tens of megabytes on a slow line.
    std::chrono::seconds package_timeout{3600};
    std::string settings_error;  // why the context's settings could not be read; empty when they could
};

UpdaterBuilder new_updater_builder(shell::Shell& shell);
// Fails when the settings are unusable (no endpoint, a key that is not a minisign public key) or the HTTP
// client cannot be made.
Expected<std::unique_ptr<Updater>, std::string> build_updater(UpdaterBuilder builder);

// The updater build_updater makes, with its three steps reachable one by one.
class PackageUpdater final : public Updater {
  public:
    PackageUpdater(shell::Shell& shell, UpdaterBuilder builder, MinisignPublicKey key,
                   std::shared_ptr<HttpClient> client);

    Expected<std::optional<AvailableUpdate>, std::string> check_for_update() override;
    Expected<void, std::string> download_and_install(const AvailableUpdate& update) override;

    // Writes the package beside the program's executable, under a new name, so that installing it is a rename
    // on one file system. Any status but 2xx is "Download request failed with status: {}".
    Expected<std::filesystem::path, std::string> download_update(const AvailableUpdate& update);
    // Deletes the package when it does not verify, or when its signature is for another package: the
    // trusted comment, which the signature covers, must name the file as the release tool signed it,
    // `package_file_name(update)`. Without that, a manifest could pass any signed package off as any version:
    // an old release as a new one, or a package that installs as a newer version forever.
    Expected<void, std::string> verify_update_signature(const AvailableUpdate& update,
                                                        const std::filesystem::path& package);
    Expected<void, std::string> install_update(const std::filesystem::path& package);

  private:
    shell::Shell& m_shell;
    UpdaterBuilder m_builder;
    MinisignPublicKey m_key;
    std::shared_ptr<HttpClient> m_client;
};

}  // namespace zelo::update
