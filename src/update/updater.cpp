/*
 * Implements the updater: new_updater_builder gathers settings, version and platform from the
 * shell's context, build_updater turns the builder into a PackageUpdater holding the parsed
 * minisign key and an HTTP client, and that updater runs check, download, verify and install in
 * that order. A check yields an update only for a strictly newer version that has a package for
 * this platform. The package is written beside the executable under a fresh private name, and
 * every failure after that file exists deletes it. Leftover packages from interrupted earlier runs
 * are removed before each download.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/file_replace.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "update/version_rule.hpp"

namespace zelo::update {
namespace {

using Failure = tl::unexpected<std::string>;

Failure fail(std::string text) {
    return make_unexpected(std::move(text));
}

// Removes a package that will not be installed; a package that cannot be removed is only left-over bytes
// under a hidden name, never run, so the failure that led here is the one worth reporting.
void discard(const std::filesystem::path& package) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing, so discarding never becomes a
    // new failure of its own.
    std::filesystem::remove(package, ignored);
}

// Makes the package's file before the download opens it: O_EXCL refuses a link planted under the name, and
// the download's truncating open keeps the 0600 this sets, so other users never read a half-written program.
Expected<void, std::string> create_private_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any process the program starts while the file is open.
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return fail("could not create the update package beside the program: " +
                    std::generic_category().message(errno));
    }
    // The mode given to open is reduced by the umask, so fchmod sets exactly 0600; a umask that
    // dropped the owner's bits would otherwise leave the download unable to write.
    const bool narrowed = ::fchmod(file.get(), 0600) == 0;
    // errno is saved before discard, whose removal could change it, so the message names the
    // fchmod failure.
    const int error = errno;
    if (!narrowed) {
        discard(path);
        return fail("could not make the update package private: " + std::generic_category().message(error));
    }
    return {};
}

// Packages of earlier checks that never got installed, because the program was ended or the machine stopped
// while one was being downloaded or checked: nothing else would ever remove them.
void remove_left_over_packages(const std::filesystem::path& program) {
    std::error_code error;
    // With the error_code overload, a directory that cannot be listed gives an empty range, so the
    // sweep does nothing and the download goes on.
    for (const auto& entry : std::filesystem::directory_iterator(program.parent_path(), error)) {
        if (is_unique_name_beside(entry.path(), program) && entry.is_regular_file(error)) {
            discard(entry.path());
        }
    }
}

// Whether one of the trusted comment's tab-separated fields is "file:NAME".
bool names_signed_file(std::string_view trusted_comment, std::string_view name) {
    // For example, "timestamp:1\tfile:zelo-0.4.0-linux\thashed" names "zelo-0.4.0-linux"; the
    // match is exact, so "zelo-0.4.0" does not match it.
    for (const auto field : split_on(trusted_comment, '\t')) {
        if (field.starts_with("file:") && field.substr(5) == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string package_file_name(const AvailableUpdate& update) {
    // For example, version "0.4.0" and platform "linux" give "zelo-0.4.0-linux".
    return "zelo-" + update.version + "-" + update.platform;
}

Expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json& settings) {
    if (!settings.is_object()) {
        return fail("the updater settings are not an object");
    }
    UpdaterSettings out;
    const nlohmann::json* endpoints = json_object_member(settings, "endpoints");
    if (endpoints == nullptr || !endpoints->is_array() || endpoints->empty()) {
        return fail("the updater has no endpoints");
    }
    // A single bad endpoint fails the whole settings rather than being skipped.
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string() || !is_update_url(endpoint.get_ref<const std::string&>())) {
            return fail("an update endpoint is not an http or https URL");
        }
        out.endpoints.push_back(endpoint.get<std::string>());
    }
    auto pubkey = json_string(settings, "pubkey");
    if (!pubkey || pubkey->empty()) {
        return fail("the updater has no public key");
    }
    out.public_key = std::string(*pubkey);
    // Only the Windows installer reads the mode; "passive" is what the product configures.
    out.install_mode = "passive";
    if (const nlohmann::json* windows = json_object_member(settings, "windows")) {
        // Without a windows object or an installMode string, the mode stays "passive".
        if (auto mode = json_string(*windows, "installMode")) {
            out.install_mode = std::string(*mode);
        }
    }
    return out;
}

UpdaterBuilder new_updater_builder(shell::Shell& shell) {
    UpdaterBuilder builder;
    builder.shell = &shell;
    const auto& context = shell.context();
    const auto& services = context.config.service_settings;
    // A missing or unreadable section goes into settings_error instead of ending here, so a
    // builder always comes back and build_updater reports the reason.
    if (auto found = services.find("updater"); found == services.end()) {
        builder.settings_error = "the updater has no settings";
    } else if (auto settings = read_updater_settings(found->second)) {
        builder.settings = std::move(*settings);
    } else {
        builder.settings_error = settings.error();
    }
    builder.running_version = context.product_info.version;
    builder.platform = std::string(current_update_platform());
    // For a running version of 0.3.0, this gives "ZeloWindows/0.3.0".
    builder.http.user_agent = "ZeloWindows/" + builder.running_version.to_string();
    return builder;
}

Expected<std::unique_ptr<Updater>, std::string> build_updater(UpdaterBuilder builder) {
    // The context's own reason comes first, ahead of the generic checks below.
    if (!builder.settings_error.empty()) {
        return fail(builder.settings_error);
    }
    if (builder.shell == nullptr) {
        return fail("the updater has no shell");
    }
    // A builder filled in by hand may never pass through read_updater_settings, so this checks
    // again for the non-empty list that check_for_update's front() needs.
    if (builder.settings.endpoints.empty()) {
        return fail("the updater has no endpoints");
    }
    auto key = read_minisign_public_key(builder.settings.public_key);
    if (!key) {
        return fail("the update public key is not usable: " + key.error());
    }
    auto client = HttpClient::create(builder.http);
    if (!client) {
        return fail("the updater's HTTP client cannot be made: " + client.error().message());
    }
    // The reference is taken before the call because the same argument list moves builder, and the
    // order of argument evaluation is unspecified.
    shell::Shell& shell = *builder.shell;
    return std::make_unique<PackageUpdater>(shell, std::move(builder), *key, std::move(*client));
}

PackageUpdater::PackageUpdater(shell::Shell& shell, UpdaterBuilder builder, MinisignPublicKey key,
                               std::shared_ptr<HttpClient> client)
    : m_shell(shell), m_builder(std::move(builder)), m_key(key), m_client(std::move(client)) {}

Expected<std::optional<AvailableUpdate>, std::string> PackageUpdater::check_for_update() {
    // Only the first endpoint is asked. The body is capped at kManifestLimitBytes, and the request
    // is bounded by manifest_timeout.
    auto response = m_client->get(m_builder.settings.endpoints.front())
                        .timeout_seconds(static_cast<long>(m_builder.manifest_timeout.count()))
                        .max_bytes(kManifestLimitBytes)
                        .send();
    if (!response) {
        return fail(response.error().message());
    }
    // 204 is how an update server says "nothing for you" without writing a manifest.
    if (response->status == 204) {
        return std::nullopt;
    }
    // Any other status outside 200–299, such as 304 or 503, fails the check with its number.
    if (response->status < 200 || response->status > 299) {
        return fail("the update server answered with status " + std::to_string(response->status));
    }
    auto manifest = read_update_manifest(response->body);
    if (!manifest) {
        return fail("the update manifest is not valid: " + manifest.error());
    }
    // The version decides first: a manifest for an older or the same version owes this platform nothing.
    if (!is_newer_version(manifest->version, m_builder.running_version)) {
        return std::nullopt;
    }
    // Only a newer version reaches this lookup. A 0.3.0 manifest without this platform, seen by a
    // 0.3.0 program, returns nothing rather than failing.
    auto package = manifest->platforms.find(m_builder.platform);
    if (package == manifest->platforms.end()) {
        return fail("the update manifest has no package for " + m_builder.platform);
    }
    // version keeps the manifest's own spelling, from which verify_update_signature builds the
    // signed name it expects.
    return AvailableUpdate{
        .version = manifest->version_text,
        .current_version = m_builder.running_version.to_string(),
        .notes = manifest->notes,
        .pub_date = manifest->pub_date,
        .platform = m_builder.platform,
        .package = package->second,
    };
}

Expected<void, std::string> PackageUpdater::download_and_install(const AvailableUpdate& update) {
    // Each step ends the chain at its first failure, and each step deletes the package itself when
    // it fails.
    auto package = download_update(update);
    if (!package) {
        return fail(package.error());
    }
    if (auto verified = verify_update_signature(update, *package); !verified) {
        return verified;
    }
    return install_update(*package);
}

Expected<std::filesystem::path, std::string> PackageUpdater::download_update(const AvailableUpdate& update) {
    auto target = m_shell.executable_path();
    if (!target) {
        return fail("the program's own file is unknown: " + target.error().text());
    }
    // The sweep runs before this cycle's name is made, so it cannot remove this cycle's own
    // package.
    remove_left_over_packages(*target);
    const std::filesystem::path package = unique_name_beside(*target);
    if (auto created = create_private_file(package); !created) {
        return fail(created.error());
    }
    auto result = m_client->get(update.package.url)
                      .timeout_seconds(static_cast<long>(m_builder.package_timeout.count()))
                      .download_to(package);
    if (!result) {
        discard(package);
        return fail(result.error().message());
    }
    // A non-2xx answer may still have written a body into the file, so the file is removed here
    // too.
    if (result->status < 200 || result->status > 299) {
        discard(package);
        return fail("Download request failed with status: " + std::to_string(result->status));
    }
    return package;
}

Expected<void, std::string> PackageUpdater::verify_update_signature(const AvailableUpdate& update,
                                                                    const std::filesystem::path& package) {
    auto rejected = [&](std::string text) {
        discard(package);
        return fail(std::move(text));
    };
    // The manifest carries the whole .minisig file, base64-encoded so that it fits in a JSON string.
    auto signature_file = base64_decode(update.package.signature);
    if (!signature_file) {
        return rejected("the package signature is not base64");
    }
    auto signature = read_minisign_signature(*signature_file);
    if (!signature) {
        return rejected("the package signature cannot be read: " + signature.error());
    }
    if (auto verified = verify_minisign_file(m_key, *signature, package); !verified) {
        return rejected("the package signature does not verify: " + verified.error());
    }
    // The name is read only after verify_minisign_file accepts the signature. For version "0.4.0"
    // on "linux", the comment must carry "file:zelo-0.4.0-linux".
    const std::string expected = package_file_name(update);
    if (!names_signed_file(signature->trusted_comment, expected)) {
        return rejected("the package signature is not for " + expected);
    }
    return {};
}

Expected<void, std::string> PackageUpdater::install_update(const std::filesystem::path& package) {
    auto installed = m_shell.install_update(package, m_builder.settings.install_mode);
    if (!installed) {
        // A package the shell could not install is removed; after a successful install, the file
        // is left to the shell.
        discard(package);
        return fail(installed.error().text());
    }
    return {};
}

}  // namespace zelo::update
