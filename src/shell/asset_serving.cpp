#include "shell/asset_serving.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "base/url_percent.hpp"

namespace zelo::shell {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// WHATWG MIME Sniffing §7.1: the HTML pattern skips leading whitespace bytes and needs a tag-terminating
// byte (space or ">") after "<!DOCTYPE HTML", matched without regard to ASCII case.
bool starts_html_document(std::span<const std::uint8_t> body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const std::size_t start = text.find_first_not_of("\t\n\f\r ");
    if (start == std::string_view::npos) {
        return false;
    }
    constexpr std::string_view kDoctype = "<!doctype html";
    const std::string_view rest = text.substr(start);
    return rest.size() > kDoctype.size() && ascii_iequals(rest.substr(0, kDoctype.size()), kDoctype) &&
           (rest[kDoctype.size()] == ' ' || rest[kDoctype.size()] == '>');
}

std::string_view extension_of(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// The request path as the page set keys it: no query or fragment, one trailing "/" dropped, percent-decoded.
std::string normalized_path(std::string_view request_path) {
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    std::string decoded = percent_decode(path);
    return decoded.empty() ? std::string(kIndexPage) : decoded;
}

}  // namespace

std::optional<AssetResponse> serve_app_asset(const EmbeddedPages& pages, std::string_view request_path) {
    const std::string path = normalized_path(request_path);
    // Extension-less and folder paths reach their pages, and anything else falls back to the sign-in page.
    const std::array<std::string, 4> candidates = {path, path + ".html", path + std::string(kIndexPage),
                                                   std::string(kIndexPage)};
    for (const std::string& candidate : candidates) {
        if (auto body = pages.read_page(candidate)) {
            std::string content_type = asset_content_type(*body, candidate);
            // The program's pages hold the bridge and the sign-in form: no other page may show them in a frame
            // (CSP for current engines, X-Frame-Options for those that predate frame-ancestors).
            return AssetResponse{std::move(*body),
                                 std::move(content_type),
                                 candidate,
                                 {{"Content-Security-Policy", "frame-ancestors 'none'"},
                                  {"X-Frame-Options", "DENY"}}};
        }
    }
    return std::nullopt;
}

std::string asset_content_type(std::span<const std::uint8_t> body, std::string_view path) {
    if (body.size() >= kPngSignature.size() &&
        std::equal(kPngSignature.begin(), kPngSignature.end(), body.begin())) {
        return "image/png";
    }
    if (starts_html_document(body)) {
        return "text/html";
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kByExtension = {{
        {"html", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"png", "image/png"},
    }};
    const std::string_view extension = extension_of(path);
    for (const auto& [known, type] : kByExtension) {
        if (ascii_iequals(extension, known)) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

}  // namespace zelo::shell
