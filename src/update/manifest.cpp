/*
 * Parses the update server's manifest text into an UpdateManifest, stopping at the first problem
 * with a text that names it. The text is size-checked, parsed as JSON that refuses duplicate keys,
 * and must be an object. It needs a semantic "version" string and may carry "notes" and "pub_date"
 * strings. Every entry of its "platforms" object needs an http or https "url" and a non-empty
 * "signature". current_update_platform builds this build's key into that object from the
 * compile-time operating system and processor family.
 */
#include "update/manifest.hpp"

#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/url.hpp"

namespace zelo::update {
namespace {

using Failure = tl::unexpected<std::string>;

// Wraps a fixed text in the error form that every reader here returns.
Failure fail(std::string_view text) {
    return make_unexpected(std::string(text));
}

// A member that, when present, must be a string; `out` stays as it is when it is absent.
Expected<void, std::string> read_optional_string(const nlohmann::json& object, std::string_view key,
                                                 std::string& out) {
    // A member that is present but not a string is an error. For example, "notes": null fails with
    // "\"notes\" is not a string" instead of leaving notes empty.
    const nlohmann::json* member = json_object_member(object, key);
    if (member == nullptr) {
        return {};
    }
    if (!member->is_string()) {
        return make_unexpected("\"" + std::string(key) + "\" is not a string");
    }
    out = member->get<std::string>();
    return {};
}

// The checks run in order: object, url string, url scheme, signature. The signature is only
// required to be non-empty here; it is not decoded.
Expected<PlatformPackage, std::string> read_package(const nlohmann::json& entry) {
    if (!entry.is_object()) {
        return fail("a platform entry is not an object");
    }
    auto url = json_string(entry, "url");
    if (!url) {
        return fail("a platform entry has no \"url\" string");
    }
    if (!is_update_url(*url)) {
        return fail("a platform entry's \"url\" is not an absolute http or https URL");
    }
    auto signature = json_string(entry, "signature");
    if (!signature || signature->empty()) {
        return fail("a platform entry has no \"signature\" string");
    }
    return PlatformPackage{std::string(*url), std::string(*signature)};
}

}  // namespace

Expected<UpdateManifest, std::string> read_update_manifest(std::string_view text) {
    // The size is checked before parsing, so oversized text never reaches the JSON reader. A text
    // of exactly kManifestLimitBytes is still accepted.
    if (text.size() > kManifestLimitBytes) {
        return fail("the manifest is too large");
    }
    // Asks the reader to refuse duplicate keys, so two "version" members cannot each be read by
    // different code.
    auto value = read_json(text, DuplicateKeys::Reject);
    if (!value) {
        return make_unexpected("not JSON: " + value.error().to_text());
    }
    if (!value->is_object()) {
        return fail("not a JSON object");
    }

    UpdateManifest manifest;
    auto version = json_string(*value, "version");
    if (!version) {
        return fail("no \"version\" string");
    }
    auto semver = parse_semver(*version);
    if (!semver) {
        return fail("\"version\" is not a semantic version");
    }
    manifest.version = std::move(*semver);
    // Both forms are kept: the parsed version and the text exactly as the manifest wrote it.
    manifest.version_text = std::string(*version);

    // Both optional members go through the same check, writing through pointers into the manifest.
    for (auto [key, out] : {std::pair{"notes", &manifest.notes}, std::pair{"pub_date", &manifest.pub_date}}) {
        if (auto read = read_optional_string(*value, key, *out); !read) {
            return make_unexpected(read.error());
        }
    }

    const nlohmann::json* platforms = json_object_member(*value, "platforms");
    // A missing or non-object "platforms" fails, while an empty object passes with no packages.
    if (platforms == nullptr || !platforms->is_object()) {
        return fail("no \"platforms\" object");
    }
    // One bad entry fails the whole manifest, even when it belongs to another platform.
    for (const auto& [name, entry] : platforms->items()) {
        auto package = read_package(entry);
        if (!package) {
            return make_unexpected(package.error());
        }
        manifest.platforms.emplace(name, std::move(*package));
    }
    return manifest;
}

// The program's HTTP client speaks http and https only; anything else (file:, data:, relative references)
// would be refused later with a less helpful text.
bool is_update_url(std::string_view text) {
    auto url = parse_url(text);
    // A text that does not parse as a URL, or whose scheme is anything else, gives false.
    return url && (url->scheme() == "https" || url->scheme() == "http");
}

std::string_view current_update_platform() {
    // Names as update servers commonly publish them: the operating system, then the processor family.
#if defined(_WIN32)
    constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
    constexpr std::string_view os = "darwin";
#else
    constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    constexpr std::string_view arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    constexpr std::string_view arch = "i686";
#elif defined(__arm__)
    constexpr std::string_view arch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr std::string_view arch = "riscv64";
#else
    // A processor outside the listed families still gets a key, such as "linux-unknown".
    constexpr std::string_view arch = "unknown";
#endif
    // The function-local static is built once and initialised thread-safely, so the returned view
    // stays valid for the rest of the program.
    static const std::string platform = std::string(os) + "-" + std::string(arch);
    return platform;
}

}  // namespace zelo::update
