/*
 * Reads, creates and uses minisign Ed25519 keys so that files can be signed in minisign's text
 * formats. read_minisign_secret_key decodes the base64 second line of an unencrypted secret-key
 * file. It then checks the algorithms, the optional BLAKE2b checksum, and that the stored public
 * half matches the seed. new_minisign_key makes a fresh pair with a random key id. Either
 * MinisignKey then feeds minisign_public_key_file and minisign_signature_file. The latter signs
 * the content whole or as its BLAKE2b-512 hash, then signs that signature together with the
 * trusted comment.
 */
#include "devstack/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "base/crypto.hpp"

namespace zelo::devstack {
namespace {

// The secret-key file's binary line: signature algorithm, KDF and checksum algorithm, KDF salt and limits,
// then the key id, the Ed25519 secret key and the BLAKE2b-256 checksum, which a password would have encrypted
// with the KDF's output.
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kLimitsSize = 16;
constexpr std::size_t kChecksumSize = 32;
constexpr std::size_t kHeaderSize = 2 + 2 + 2 + kSaltSize + kLimitsSize;
// The header is 2+2+2+32+16 = 54 bytes, followed by 8 key-id bytes, 64 secret-key bytes and 32
// checksum bytes, 158 in all. This is the only decoded size accepted.
constexpr std::size_t kSecretKeyFileSize = kHeaderSize + 8 + 64 + kChecksumSize;

// sodium_init can be called repeatedly. A negative result is its only failure here, and it becomes
// an exception rather than an Expected error.
void ensure_sodium() {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot be initialised");
}

// Views the bytes as chars without copying, so they can be compared with and appended to strings.
std::string_view bytes_of(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text's second line, without its "\n" (or "\r\n").
std::optional<std::string_view> second_line(std::string_view text) {
    // For "a\nb\r\nc" the result is "b". For "a\nb" it is also "b", because a missing second
    // newline takes the rest. Text with no newline at all has no second line.
    const std::size_t end_of_first = text.find('\n');
    if (end_of_first == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(end_of_first + 1);
    rest = rest.substr(0, rest.find('\n'));
    if (rest.ends_with('\r'))
        rest.remove_suffix(1);
    return rest;
}

std::array<unsigned char, 64> sign(const MinisignKey& key, std::string_view message) {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key.secret_key.data());
    return signature;
}

// For example, key-id bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
std::string key_id_hex(const MinisignKey& key) {
    // minisign prints the id as a little-endian 64-bit number in upper-case hex.
    std::string hex;
    for (auto byte = key.key_id.rbegin(); byte != key.key_id.rend(); ++byte) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(*byte));
        hex += digits;
    }
    return hex;
}

}  // namespace

Expected<MinisignKey, std::string> read_minisign_secret_key(std::string_view text) {
    ensure_sodium();
    const std::optional<std::string_view> line = second_line(text);
    // A missing or undecodable line gets the same refusal as a decoded line of the wrong size.
    const std::optional<std::string> bytes = line ? base64_decode(*line) : std::nullopt;
    if (!bytes || bytes->size() != kSecretKeyFileSize)
        return make_unexpected(std::string("not a minisign secret key file"));
    const std::string_view file = *bytes;
    // Bytes 0-1 name the signature algorithm and bytes 4-5 the checksum algorithm. Bytes 2-3, the
    // KDF algorithm, must be two zero bytes for the key to be taken unencrypted.
    if (file.substr(0, 2) != "Ed" || file.substr(4, 2) != "B2")
        return make_unexpected(std::string("not an Ed25519 key with a BLAKE2b checksum"));
    if (file.substr(2, 2) != std::string_view("\0\0", 2))
        return make_unexpected(std::string("the key is encrypted with a password"));

    MinisignKey key;
    // The key id follows the 54-byte header and the secret key follows the id. Neither substr can
    // run short, because the total size was checked above.
    const std::string_view key_id = file.substr(kHeaderSize, key.key_id.size());
    const std::string_view secret_key = file.substr(kHeaderSize + key_id.size(), key.secret_key.size());
    std::copy(key_id.begin(), key_id.end(), key.key_id.begin());
    std::copy(secret_key.begin(), secret_key.end(), key.secret_key.begin());

    // A key without a password may come with no checksum (all zeros, as the deployment's does); minisign
    // takes it so. The key must still hold together: its second half is the public key of its seed.
    const std::string_view stored_checksum = file.substr(kSecretKeyFileSize - kChecksumSize);
    if (stored_checksum.find_first_not_of('\0') != std::string_view::npos) {
        // The checksum covers the algorithm, key id and secret key, hashed by BLAKE2b to 32 bytes
        // with no key.
        const std::string checked = std::string("Ed") + std::string(key_id) + std::string(secret_key);
        std::array<unsigned char, kChecksumSize> checksum{};
        crypto_generichash(checksum.data(), checksum.size(),
                           reinterpret_cast<const unsigned char*>(checked.data()), checked.size(), nullptr,
                           0);
        if (bytes_of(checksum) != stored_checksum)
            return make_unexpected(std::string("the key's checksum does not match"));
    }
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> derived{};
    // Only the first 32 bytes, the seed, are read. The derived 64-byte key is the seed followed by
    // its public key, so the equality check tests the stored public half.
    crypto_sign_seed_keypair(public_key.data(), derived.data(), key.secret_key.data());
    if (derived != key.secret_key)
        return make_unexpected(std::string("the secret key does not match its public key"));
    return key;
}

MinisignKey new_minisign_key() {
    ensure_sodium();
    MinisignKey key;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    // The public key is dropped because the secret key's second half holds it.
    crypto_sign_keypair(public_key.data(), key.secret_key.data());
    randombytes_buf(key.key_id.data(), key.key_id.size());
    return key;
}

std::string minisign_public_key_file(const MinisignKey& key) {
    // The public key is the secret key's bytes after the 32-byte seed. The file's second line is
    // base64 of "Ed", the key id and that public key.
    const std::string_view public_key = bytes_of(key.secret_key).substr(crypto_sign_SEEDBYTES);
    return "untrusted comment: minisign public key " + key_id_hex(key) + "\n" +
           base64_encode("Ed" + std::string(bytes_of(key.key_id)) + std::string(public_key)) + "\n";
}

std::string minisign_signature_file(const MinisignKey& key, MinisignForm form,
                                    std::span<const std::string_view> content, std::string_view file_name,
                                    std::chrono::system_clock::time_point when) {
    ensure_sodium();
    std::array<unsigned char, 64> signature{};
    // The prehashed form signs the BLAKE2b-512 hash of the pieces fed in order, so the content is
    // never joined. The other form signs the concatenation, copying only when there is more than
    // one piece.
    if (form == MinisignForm::Prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        for (const std::string_view piece : content)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                                      piece.size());
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash_final(&state, hash.data(), hash.size());
        signature = sign(key, bytes_of(hash));
    } else if (content.size() == 1) {
        signature = sign(key, content.front());
    } else {
        std::string joined;
        for (const std::string_view piece : content)
            joined += piece;
        signature = sign(key, joined);
    }

    // The first two bytes of the signature line tell the forms apart: "ED" for prehashed, "Ed" for
    // the other.
    const std::string algorithm = form == MinisignForm::Prehashed ? "ED" : "Ed";
    // The timestamp is whole seconds since the clock's epoch. For a prehashed pkg.tar the comment
    // reads timestamp:N, a tab, file:pkg.tar, a tab and hashed.
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const std::string trusted_comment = "timestamp:" + std::to_string(seconds) +
                                        "\tfile:" + std::string(file_name) +
                                        (form == MinisignForm::Prehashed ? "\thashed" : "");
    // The global signature binds the trusted comment to the file's signature.
    const std::array<unsigned char, 64> global_signature =
        sign(key, std::string(bytes_of(signature)) + trusted_comment);
    // The output has four lines: the untrusted comment, base64 of the algorithm, key id and
    // signature, the trusted comment, and base64 of the global signature.
    return "untrusted comment: signature from minisign secret key\n" +
           base64_encode(algorithm + std::string(bytes_of(key.key_id)) + std::string(bytes_of(signature))) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           base64_encode(std::string(bytes_of(global_signature))) + "\n";
}

}  // namespace zelo::devstack
