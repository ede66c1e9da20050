/*
 * Assembles the application context on the start-up thread: the product configuration, whose
 * scheme and update lists are copied into the JSON service settings for the deep-link and updater
 * services, the product information, the default window icon, the pages, three page scripts and
 * the command grants. context_thread_main wraps the whole build so that any exception it throws
 * comes back as failure text rather than escaping the thread.
 */
#include "app/context.hpp"

#include <exception>
#include <stdexcept>

#include "app/command_grants.hpp"
#include "app/deployment.hpp"
#include "app/product.hpp"
#include "shell/page_bridge.hpp"

namespace zelo::app {

shell::ProductConfig make_product_config() {
    shell::ProductConfig config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kIdentifier;
    config.front_end_folder = kFrontEndFolder;
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.global_page_api = true;
    config.url_schemes = {std::string(kAppScheme), redirect_scheme()};
    config.update_endpoints = {std::string(deployment::kUpdateOrigin) + "/desktop/latest.json"};
    config.update_public_key = deployment::kUpdatePublicKey;
    config.update_install_mode = kUpdateInstallMode;

    // The service settings are built from the config fields set above, so changing url_schemes,
    // update_endpoints or the update key also changes what the deep-link and updater services are
    // given.
    nlohmann::json schemes = nlohmann::json::array();
    for (const auto& scheme : config.url_schemes) {
        schemes.push_back(scheme);
    }
    nlohmann::json endpoints = nlohmann::json::array();
    for (const auto& endpoint : config.update_endpoints) {
        endpoints.push_back(endpoint);
    }
    config.service_settings = {
        {"deep-link", {{"desktop", {{"schemes", schemes}}}}},
        {"updater",
         {{"endpoints", endpoints},
          {"pubkey", config.update_public_key},
          {"windows", {{"installMode", config.update_install_mode}}}}},
    };
    return config;
}

shell::ProductInfo make_product_info() {
    auto version = parse_semver(kVersion);
    if (!version) {
        // A version that does not parse is a programming error; the exception reaches
        // context_thread_main, which reports its what() text.
        throw std::logic_error("the product version is not a semantic version");
    }
    return shell::ProductInfo{std::string(kProductName), *version, "", std::string(kProductDescription),
                              std::string(kPackageName)};
}

shell::AppContext build_app_context(shell::EmbeddedPages pages, const IconSource& icon) {
    auto config = make_product_config();
    auto default_icon = load_default_window_icon(icon);
    auto info = make_product_info();
    return shell::AppContext{
        std::move(config),
        std::move(pages),
        std::move(default_icon),
        std::move(info),
        {shell::bridge_page_script(), shell::notification_page_script(), shell::opener_link_script()},
        make_command_grants()};
}

ContextResult context_thread_main(shell::EmbeddedPages pages, const IconSource& icon) {
    try {
        return build_app_context(std::move(pages), icon);
    } catch (const std::exception& failure) {
        return make_unexpected(std::string(failure.what()));
    } catch (...) {
        // Anything thrown that is not a std::exception has no text to report, so a fixed message
        // stands in for it.
        return make_unexpected(std::string("unknown failure"));
    }
}

}  // namespace zelo::app
