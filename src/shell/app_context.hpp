// The application context: what the program is, fixed at build time and assembled once at start-up.
// Built on the start-up thread, then handed to the shell and read-only from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "shell/command_grants.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/rgba_image.hpp"

namespace zelo::shell {

struct ProductConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; names the settings folder and the single-instance objects
    std::string front_end_folder;
    std::vector<std::string> bundle_icons;
    bool global_page_api = true;
    std::vector<std::string> url_schemes;
    std::vector<std::string> update_endpoints;
    std::string update_public_key;
    std::string update_install_mode;
    // JSON settings of the services, keyed by the service's registered name.
    std::map<std::string, nlohmann::json> service_settings;
};

struct ProductInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Which pages get a page API script.
enum class PageReach {
    OwnPages,   // the program's own pages (its asset origin)
    EveryPage,  // remote pages as well
};

struct PageScript {
    std::string source;
    PageReach reach = PageReach::OwnPages;

    // A script for the program's own pages.
    PageScript(std::string script) : source(std::move(script)) {}
    PageScript(std::string script, PageReach where) : source(std::move(script)), reach(where) {}
};

struct AppContext {
    ProductConfig config;
    EmbeddedPages page_set;
    std::optional<RgbaImage> default_window_icon;
    ProductInfo product_info;
    // Scripts of the global page API, in injection order: the core bridge first, then one per service.
    std::vector<PageScript> page_api_scripts;
    // Which page may call which command; the shell checks every page call against it.
    CommandGrants grants{};
};

}  // namespace zelo::shell
