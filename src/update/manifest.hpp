// The update manifest the update server publishes: the latest version, its notes and date, and per platform
// the package's URL and minisign signature. Reading is strict about what the updater relies on and ignores
// members it does not know. Pure; any thread.
//
//   {"version": "0.4.0", "notes": "...", "pub_date": "2026-12-14T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../zelo-0.4.0", "signature": "<base64 of the
//    .minisig>"}}}
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/semver.hpp"

namespace zelo::update {

struct PlatformPackage {
    std::string url;        // absolute http or https URL
    std::string signature;  // the base64 encoding of the package's .minisig file, as published
};

struct UpdateManifest {
    SemVer version;
    std::string version_text;  // as the manifest writes it
    std::string notes;         // empty when absent
    std::string pub_date;      // RFC 3339 as published; empty when absent
    std::map<std::string, PlatformPackage, std::less<>> platforms;
};

// The largest manifest the updater reads; a real one is a few kilobytes.
inline constexpr std::size_t kManifestLimitBytes = 256 * 1024;

// The error says what is wrong without quoting the input.
Expected<UpdateManifest, std::string> read_update_manifest(std::string_view text);

// Whether `text` is an absolute http or https URL: the only kind the updater fetches.
bool is_update_url(std::string_view text);

// The platform key of this build, e.g. "linux-x86_64" or "linux-aarch64".
std::string_view current_update_platform();

}  // namespace zelo::update
