// Serving rules of the local asset origin: which embedded file answers a request path, and as what type.
// Pure functions over a read-only page set; any thread (the shell calls them from its asset-request tasks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/embedded_pages.hpp"

namespace zelo::shell {

struct AssetResponse {
    std::vector<std::uint8_t> body;
    std::string content_type;
    std::string path;  // the key of the entry that answered
    // Response headers besides the content type, in the order to send them.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers the path part of a request URL as it arrived (query and fragment may still be on it). Paths
// outside the set answer with "/index.html"; nothing only when even that page cannot be read.
std::optional<AssetResponse> serve_app_asset(const EmbeddedPages& pages, std::string_view request_path);

// The content type of a served file: from its leading bytes where they identify the format, else from the
// extension of `path`.
std::string asset_content_type(std::span<const std::uint8_t> body, std::string_view path);

}  // namespace zelo::shell
