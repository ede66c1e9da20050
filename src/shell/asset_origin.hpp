// The origin on which the shell serves the program's own pages (a custom URL scheme). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelo::shell {

// Scheme and host of the local asset origin, in the one place that names them.
inline constexpr std::string_view kAppAssetOrigin = "zelo-app://localhost";

std::string_view app_asset_scheme();
std::string_view app_asset_host();
// The URL of an embedded page: "index.html" and "/index.html" give kAppAssetOrigin + "/index.html".
std::string app_page_url(std::string_view path);
// True when url parses as an absolute URL on the local asset origin.
bool is_app_asset_url(std::string_view url);

}  // namespace zelo::shell
