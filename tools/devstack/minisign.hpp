// minisign's formats, for the update server's signed packages: the secret-key file the deployment's update
// key is kept in (unencrypted only), new key pairs, and signature files exactly as minisign 0.11 writes them,
// so that the minisign tool itself verifies them. Pure functions on libsodium; any thread.
#pragma once

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zelo::devstack {

struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> secret_key{};  // Ed25519's: the seed, then the public key
};

// The text of tools/devstack/keys/update-signing.key, compiled in: the local deployment's update key.
std::string_view deployment_update_key_text();

// A secret-key file as `minisign -G -W` writes it. Refuses, with the reason, a file that is not base64 of
// the Ed25519 form, a key encrypted with a password, one whose checksum does not match (a checksum of zeros
// counts as none) and one whose two halves do not belong together.
Expected<MinisignKey, std::string> read_minisign_secret_key(std::string_view text);

// A fresh key pair with a random key id.
MinisignKey new_minisign_key();

// "untrusted comment: minisign public key ID\nBASE64\n", as `minisign -G` writes the public half.
std::string minisign_public_key_file(const MinisignKey& key);

enum class MinisignForm {
    Prehashed,  // "ED": the signature is over the BLAKE2b-512 of the file (minisign's default)
    Legacy,     // "Ed": the signature is over the file itself (`minisign -S -l`)
};

// The .minisig text for a file named `file_name` (the trusted comment names it), signed at `when`. The file's
// bytes are the pieces of `content` one after the other, so bytes that differ from a kept buffer in one place
// are signed without copying it.
std::string minisign_signature_file(const MinisignKey& key, MinisignForm form,
                                    std::span<const std::string_view> content, std::string_view file_name,
                                    std::chrono::system_clock::time_point when);

}  // namespace zelo::devstack
