#include "shell/asset_origin.hpp"

#include "base/url.hpp"

namespace zelo::shell {

std::string_view app_asset_scheme() {
    return kAppAssetOrigin.substr(0, kAppAssetOrigin.find(':'));
}

std::string_view app_asset_host() {
    return kAppAssetOrigin.substr(kAppAssetOrigin.find("://") + 3);
}

std::string app_page_url(std::string_view path) {
    std::string url(kAppAssetOrigin);
    if (path.empty() || path.front() != '/') {
        url += '/';
    }
    url += path;
    return url;
}

bool is_app_asset_url(std::string_view url) {
    auto parsed = parse_url(url);
    return parsed && parsed->scheme() == app_asset_scheme() && parsed->host() == app_asset_host();
}

}  // namespace zelo::shell
