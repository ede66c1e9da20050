// libFuzzer target for the update manifest reader: whatever the update server sends, the reader either
// refuses it or gives a manifest that keeps every promise the updater relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto manifest = zelo::update::read_update_manifest(bytes);
    if (!manifest) {
        if (manifest.error().empty()) {
            __builtin_trap();
        }
        return 0;
    }
    // Only strict JSON within the limit is accepted.
    if (size > zelo::update::kManifestLimitBytes || !zelo::is_valid_utf8(bytes) ||
        !zelo::read_json(bytes, zelo::DuplicateKeys::Reject)) {
        __builtin_trap();
    }
    // The version text is the version, and every package can be fetched and checked.
    const auto version = zelo::parse_semver(manifest->version_text);
    if (!version || version->to_string() != manifest->version.to_string()) {
        __builtin_trap();
    }
    for (const auto& [platform, package] : manifest->platforms) {
        if (!zelo::update::is_update_url(package.url) || package.signature.empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
