#include "base/crypto.hpp"

#include <algorithm>

#include "base/diag.hpp"

#include <sodium.h>
#include <cstdlib>

namespace zelo {
namespace {

// sodium_init picks the fastest implementations and opens the random source; it must finish before any
// other call, and a function-local static runs it exactly once even when threads race here.
void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            // Without a random source no key or token can be made safely; stopping beats weak secrets.
            diag_line("libsodium could not be initialised; stopping");
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

const unsigned char* as_bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string encode(std::string_view bytes, int variant) {
    ensure_sodium();
    // sodium_base64_ENCODED_LEN counts the terminating NUL, which the string does not keep.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), as_bytes(bytes), bytes.size(), variant);
    out.resize(out.size() - 1);
    return out;
}

std::optional<std::string> decode(std::string_view text, int variant) {
    // libsodium 1.0.18 decodes a byte above 0x7F as if it were the alphabet's last character, so such text
    // would decode to the bytes of a genuine encoding.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        return std::nullopt;
    }
    ensure_sodium();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    // No ignore set and no end pointer: libsodium then fails on any byte it did not decode, checks the
    // padding for the padded variant and rejects nonzero leftover bits.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, variant) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> bytes) {
    ensure_sodium();
    Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span<const uint8_t>(as_bytes(bytes), bytes.size()));
}

std::string hex_lower(std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span<const uint8_t>(as_bytes(bytes), bytes.size()));
}

std::string base64_encode(std::string_view bytes) {
    return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64_decode(std::string_view text) {
    return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

void random_bytes(std::span<uint8_t> out) {
    // randombytes_buf declares its pointer nonnull, and an empty span may hold none.
    if (out.empty()) {
        return;
    }
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

uint32_t random_uniform(uint32_t upper_bound) {
    ensure_sodium();
    return randombytes_uniform(upper_bound);
}

}  // namespace zelo
