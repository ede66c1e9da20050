// SHA-256, hex and base64 codecs, and the system CSPRNG, on top of libsodium.
// Pure functions; usable from any thread (libsodium is initialised once, on first use). Owned by the base
// layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelo {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// RFC 4648 §4: standard alphabet, "=" padded.
std::string base64_encode(std::string_view bytes);
// RFC 4648 §5: URL- and file-name-safe alphabet, no padding (as JWS and PKCE use it).
std::string base64url_encode(std::string_view bytes);

// Strict decoders: only the canonical encoding is accepted. Characters outside the alphabet, white space,
// missing or extra padding ("=" is never allowed in base64url), nonzero unused bits and trailing text all
// give nullopt.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// Fills the buffer from the operating system's CSPRNG.
void random_bytes(std::span<uint8_t> out);

// Uniform in [0, upper_bound) without modulo bias; 0 when upper_bound < 2.
uint32_t random_uniform(uint32_t upper_bound);

}  // namespace zelo
