// libFuzzer target for the settings file reader, with the writer as its inverse.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace {

using zelo::app::Settings;

// What the reader must give for a document without repeated keys, worked out from the plain tree.
std::optional<Settings> expected_without_repeats(const nlohmann::json& value) {
    auto from = [](const nlohmann::json& page) -> std::optional<Settings> {
        if (page.is_null()) {
            return Settings{};
        }
        if (page.is_string()) {
            return Settings{page.get<std::string>()};
        }
        return std::nullopt;
    };
    if (value.is_array()) {
        return value.size() == 1 ? from(value[0]) : std::nullopt;
    }
    if (value.is_object()) {
        const auto* page = zelo::json_object_member(value, "last_page");
        return page == nullptr ? Settings{} : from(*page);
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto settings = zelo::app::read_settings(bytes);

    // Without repeated keys the duplicate rule cannot apply, so the tree alone decides.
    if (const auto strict = zelo::read_json(bytes, zelo::DuplicateKeys::Reject)) {
        if (settings != expected_without_repeats(*strict)) {
            __builtin_trap();
        }
    }
    if (!settings) {
        return 0;
    }
    // Only well-formed UTF-8 is ever accepted, and what was accepted survives a write and a read.
    if (!zelo::is_valid_utf8(bytes)) {
        __builtin_trap();
    }
    const std::string written = zelo::app::write_settings(*settings);
    const auto again = zelo::app::read_settings(written);
    if (!again || *again != *settings || zelo::app::write_settings(*again) != written) {
        __builtin_trap();
    }
    return 0;
}
