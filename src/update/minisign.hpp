// Minisign signatures (the format of the minisign tool): reading public keys and signature files, and
// checking a file against them. Ed25519 through libsodium; pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zelo::update {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

// "Ed" signs the file itself (minisign's legacy form); "ED" signs the file's BLAKE2b-512 hash (the default
// since minisign 0.8, and the only form that suits large files).
enum class MinisignAlgorithm { Legacy, Prehashed };

struct MinisignSignature {
    MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    // The text after "trusted comment: ", which the global signature covers together with `signature`.
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key as configured: the base64 encoding of a whole public-key file (its "untrusted comment:" line, then
// the key line). The error says what is wrong without quoting the input.
Expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view configured);

// The text of a .minisig file: "untrusted comment:" line, signature line, "trusted comment:" line, global
// signature line; a final newline is optional, CRLF line ends are accepted.
Expected<MinisignSignature, std::string> read_minisign_signature(std::string_view file_text);

// Checks that `signature` was made with `key` over `content`, and that its trusted comment is signed too.
// The error names the first check that failed.
Expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                            std::string_view content);
// The largest file a legacy signature is checked for: that form needs the whole file in memory, while the
// prehashed form (minisign's default) streams any size.
inline constexpr std::uint64_t kLegacyLimitBytes = 64 * 1024 * 1024;

// The same for a file, read from disk (hashed as it is read for the prehashed form).
Expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const std::filesystem::path& file);

// Key ids are written as minisign writes them: 16 upper-case hex digits, most significant byte first.
std::string minisign_key_id_text(const MinisignKeyId& key_id);

}  // namespace zelo::update
