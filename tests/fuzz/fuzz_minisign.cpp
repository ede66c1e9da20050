// The readers of the update key and of signature files: never crash, errors never carry the input, and
// whatever they accept comes back unchanged when written out again in the CLI's form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "update/minisign.hpp"

namespace {

using zelo::update::MinisignAlgorithm;
using zelo::update::MinisignPublicKey;
using zelo::update::MinisignSignature;

template <class Bytes>
std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// CRLF line ends, so that a trusted comment ending in CR survives the reader's CRLF rule.
std::string written_key(const MinisignPublicKey& key) {
    const std::string line = zelo::base64_encode("Ed" + text_of(key.key_id) + text_of(key.key));
    return zelo::base64_encode("untrusted comment: fuzz\r\n" + line + "\r\n");
}

std::string written_signature(const MinisignSignature& signature) {
    const std::string tag = signature.algorithm == MinisignAlgorithm::Prehashed ? "ED" : "Ed";
    return "untrusted comment: fuzz\r\n" +
           zelo::base64_encode(tag + text_of(signature.key_id) + text_of(signature.signature)) + "\r\n" +
           "trusted comment: " + signature.trusted_comment + "\r\n" +
           zelo::base64_encode(text_of(signature.global_signature)) + "\r\n";
}

bool same(const MinisignSignature& a, const MinisignSignature& b) {
    return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

// The readers' errors are fixed sentences; anything longer would be quoting.
void check_error(const std::string& error) {
    if (error.empty() || error.size() > 80) {
        __builtin_trap();
    }
}

void check_key(std::string_view configured) {
    const auto key = zelo::update::read_minisign_public_key(configured);
    if (!key) {
        check_error(key.error());
        return;
    }
    const auto reread = zelo::update::read_minisign_public_key(written_key(*key));
    if (!reread || reread->key_id != key->key_id || reread->key != key->key) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The key is configured as base64: the text itself, and the text as the key file that was encoded.
    check_key(text);
    check_key(zelo::base64_encode(text));

    const auto signature = zelo::update::read_minisign_signature(text);
    if (!signature) {
        check_error(signature.error());
        return 0;
    }
    const auto reread = zelo::update::read_minisign_signature(written_signature(*signature));
    if (!reread || !same(*reread, *signature)) {
        __builtin_trap();
    }
    // A key made of the signature's own id: the check reaches the signatures, which random bytes never pass.
    MinisignPublicKey key;
    key.key_id = signature->key_id;
    if (zelo::update::verify_minisign(key, *signature, text)) {
        __builtin_trap();
    }
    return 0;
}
