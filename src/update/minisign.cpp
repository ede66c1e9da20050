#include "update/minisign.hpp"

namespace zelo::update {

Expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view) {
    return make_unexpected(std::string("not built yet"));
}

Expected<MinisignSignature, std::string> read_minisign_signature(std::string_view) {
    return make_unexpected(std::string("not built yet"));
}

Expected<void, std::string> verify_minisign(const MinisignPublicKey&, const MinisignSignature&,
                                            std::string_view) {
    return make_unexpected(std::string("not built yet"));
}

Expected<void, std::string> verify_minisign_file(const MinisignPublicKey&, const MinisignSignature&,
                                                 const std::filesystem::path&) {
    return make_unexpected(std::string("not built yet"));
}

std::string minisign_key_id_text(const MinisignKeyId&) {
    return {};
}

}  // namespace zelo::update
