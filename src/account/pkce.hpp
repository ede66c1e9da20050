// PKCE (RFC 7636, method S256): the verifier a Google sign-in keeps and the challenge it sends ahead.
// Pure functions and a plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelo::account {

// The unreserved characters of RFC 7636 §4.1, in the order a draw indexes them.
inline constexpr std::string_view kPkceCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr std::size_t kVerifierLength = 64;

struct PkcePair {
    std::string verifier;   // 64 characters of kPkceCharacters
    std::string challenge;  // base64url (no padding) of SHA-256 of the verifier: 43 characters
};

// The position in kPkceCharacters that one 64-bit random value picks: the high half of draw × 66, or nothing
// when the low half lies above 66 × 2^57 − 1 and the value must be drawn again (so every character is
// equally likely).
std::optional<std::size_t> pkce_index_of_draw(std::uint64_t draw);

// base64url without padding of SHA-256 over the verifier's bytes.
std::string pkce_challenge(std::string_view verifier);

// A fresh pair from the system's CSPRNG.
PkcePair new_pkce_pair();

}  // namespace zelo::account
