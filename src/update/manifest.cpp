#include "update/manifest.hpp"

namespace zelo::update {

Expected<UpdateManifest, std::string> read_update_manifest(std::string_view) {
    return make_unexpected(std::string("not built yet"));
}

std::string_view current_update_platform() {
    return "linux-x86_64";
}

}  // namespace zelo::update
