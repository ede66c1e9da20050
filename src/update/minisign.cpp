#include "update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace zelo::update {
namespace {

constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// The two bytes that open a key or signature line: "Ed" is Ed25519 over the data itself, "ED" over its
// BLAKE2b-512 hash. A public key always says "Ed", whichever form its signatures take.
constexpr std::string_view kLegacyTag = "Ed";
constexpr std::string_view kPrehashedTag = "ED";

constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

using Blake2bDigest = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

// sodium_init picks the fastest implementations; it is safe to call from several threads and again after it
// succeeded, and the static keeps the answer.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The lines of a small text file: each ends in LF or CRLF, and the end of the last one may be missing.
// Nothing when the count differs, so a blank line anywhere is refused too.
std::optional<std::vector<std::string_view>> exact_lines(std::string_view text, std::size_t count) {
    if (text.ends_with('\n')) {
        text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
    }
    std::vector<std::string_view> lines = split_on(text, '\n');
    if (lines.size() != count) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].ends_with('\r')) {
            lines[i].remove_suffix(1);
        }
    }
    return lines;
}

// libsodium's decoder takes bytes of 0x80 and above for alphabet characters, so only ASCII reaches it.
std::optional<std::string> decode_base64_line(std::string_view line, std::size_t size) {
    std::optional<std::string> bytes = base64_decode(line);
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> take_bytes(std::string_view bytes, std::size_t offset) {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data() + offset, N);
    return out;
}

std::string read_failure(int error) {
    return "the package could not be read: " + ascii_lowercase_copy(std::generic_category().message(error));
}

// Hands the file's bytes to `consume` chunk by chunk, so that a package of any size costs one buffer.
Expected<void, std::string> read_in_chunks(
    const std::filesystem::path& path, const std::function<void(std::span<const std::uint8_t>)>& consume) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return make_unexpected(read_failure(errno));
    }
    std::vector<std::uint8_t> buffer(kReadChunkBytes);
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return make_unexpected(read_failure(errno));
        }
        if (count == 0) {
            return {};
        }
        consume(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
    }
}

Expected<void, std::string> check_ready_and_key_id(const MinisignPublicKey& key,
                                                   const MinisignSignature& signature) {
    if (!sodium_ready()) {
        return make_unexpected(
            std::string("the update signature cannot be checked: libsodium did not start"));
    }
    if (signature.key_id != key.key_id) {
        return make_unexpected("the package was signed with key " + minisign_key_id_text(signature.key_id) +
                               " but the update key is " + minisign_key_id_text(key.key_id));
    }
    return {};
}

// `message` is what the signature line signs: the content itself, or its hash for the prehashed form. The
// global signature then binds the trusted comment to that very signature.
Expected<void, std::string> check_signatures(const MinisignPublicKey& key, const MinisignSignature& signature,
                                             std::span<const std::uint8_t> message) {
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                    key.key.data()) != 0) {
        return make_unexpected(std::string("the package's signature does not match its content"));
    }
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    const std::span<const std::uint8_t> global_bytes = as_bytes(global);
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_bytes.data(),
                                    global_bytes.size(), key.key.data()) != 0) {
        return make_unexpected(
            std::string("the signature's trusted comment is not signed by the update key"));
    }
    return {};
}

}  // namespace

Expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view configured) {
    const std::optional<std::string> file = base64_decode(configured);
    if (!file) {
        return make_unexpected(std::string("the update key is not base64"));
    }
    const auto lines = exact_lines(*file, 2);
    if (!lines || !(*lines)[0].starts_with(kUntrustedCommentPrefix)) {
        return make_unexpected(std::string("the update key is not a minisign public key"));
    }
    const std::optional<std::string> key_line = decode_base64_line((*lines)[1], kKeyLineBytes);
    if (!key_line) {
        return make_unexpected(std::string("the update key's key line is damaged"));
    }
    if (!key_line->starts_with(kLegacyTag)) {
        return make_unexpected(std::string("the update key is not an Ed25519 minisign key"));
    }
    MinisignPublicKey key;
    key.key_id = take_bytes<8>(*key_line, 2);
    key.key = take_bytes<32>(*key_line, 10);
    return key;
}

Expected<MinisignSignature, std::string> read_minisign_signature(std::string_view file_text) {
    const auto lines = exact_lines(file_text, 4);
    if (!lines || !(*lines)[0].starts_with(kUntrustedCommentPrefix) ||
        !(*lines)[2].starts_with(kTrustedCommentPrefix)) {
        return make_unexpected(std::string("the update signature is not a minisign signature"));
    }
    const std::optional<std::string> signature_line = decode_base64_line((*lines)[1], kSignatureLineBytes);
    if (!signature_line) {
        return make_unexpected(std::string("the update signature's signature line is damaged"));
    }
    const std::optional<std::string> global_line = decode_base64_line((*lines)[3], crypto_sign_BYTES);
    if (!global_line) {
        return make_unexpected(std::string("the update signature's global signature line is damaged"));
    }
    MinisignSignature signature;
    const std::string_view tag = std::string_view(*signature_line).substr(0, 2);
    if (tag == kPrehashedTag) {
        signature.algorithm = MinisignAlgorithm::Prehashed;
    } else if (tag == kLegacyTag) {
        signature.algorithm = MinisignAlgorithm::Legacy;
    } else {
        return make_unexpected(std::string("the update signature uses an unknown algorithm"));
    }
    signature.key_id = take_bytes<8>(*signature_line, 2);
    signature.signature = take_bytes<64>(*signature_line, 10);
    signature.trusted_comment = std::string((*lines)[2].substr(kTrustedCommentPrefix.size()));
    signature.global_signature = take_bytes<64>(*global_line, 0);
    return signature;
}

Expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                            std::string_view content) {
    if (auto ready = check_ready_and_key_id(key, signature); !ready) {
        return ready;
    }
    if (signature.algorithm == MinisignAlgorithm::Legacy) {
        return check_signatures(key, signature, as_bytes(content));
    }
    Blake2bDigest digest{};
    crypto_generichash(digest.data(), digest.size(), as_bytes(content).data(), content.size(), nullptr, 0);
    return check_signatures(key, signature, digest);
}

Expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const std::filesystem::path& file) {
    if (auto ready = check_ready_and_key_id(key, signature); !ready) {
        return ready;
    }
    if (signature.algorithm == MinisignAlgorithm::Legacy) {
        // The legacy form signs the bytes themselves, and Ed25519 needs all of them at once: only a file of a
        // bounded size is read, into one buffer of its size, before anything is known about its signature.
        std::error_code size_error;
        const auto size = std::filesystem::file_size(file, size_error);
        if (!size_error && size > kLegacyLimitBytes) {
            return make_unexpected(std::string("the package is too large for a legacy signature"));
        }
        std::string content;
        content.reserve(size_error ? 0 : static_cast<std::size_t>(size));
        bool too_large = false;
        if (auto read = read_in_chunks(file,
                                       [&](std::span<const std::uint8_t> chunk) {
                                           // A file that grows while it is read stops counting past the
                                           // limit.
                                           if (content.size() + chunk.size() <= kLegacyLimitBytes) {
                                               content.append(reinterpret_cast<const char*>(chunk.data()),
                                                              chunk.size());
                                           } else {
                                               too_large = true;
                                           }
                                       });
            !read) {
            return read;
        }
        if (too_large) {
            return make_unexpected(std::string("the package is too large for a legacy signature"));
        }
        return check_signatures(key, signature, as_bytes(content));
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    if (auto read = read_in_chunks(file,
                                   [&](std::span<const std::uint8_t> chunk) {
                                       crypto_generichash_update(&state, chunk.data(), chunk.size());
                                   });
        !read) {
        return read;
    }
    Blake2bDigest digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return check_signatures(key, signature, digest);
}

std::string minisign_key_id_text(const MinisignKeyId& key_id) {
    // Stored little-endian; written most significant byte first.
    const std::vector<std::uint8_t> big_endian(key_id.rbegin(), key_id.rend());
    std::string text = hex_lower(big_endian);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
    return text;
}

}  // namespace zelo::update
