#include "account/pkce.hpp"

#include <array>
#include <cstring>
#include <span>

#include "base/crypto.hpp"

namespace zelo::account {
namespace {

// 66 × 2^57 − 1: the largest low half that still belongs to a whole block of 2^64 products, so that every
// index keeps exactly 2^57 accepted values.
constexpr std::uint64_t kLargestAcceptedLowHalf = 0x83FFFFFFFFFFFFFFULL;

// The compilers' 128-bit integer; __extension__ keeps -Wpedantic quiet about it.
__extension__ typedef unsigned __int128 Uint128;

std::uint64_t draw_u64() {
    std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
    random_bytes(bytes);
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    return value;
}

std::string random_verifier() {
    std::string verifier;
    verifier.reserve(kVerifierLength);
    while (verifier.size() < kVerifierLength) {
        if (auto index = pkce_index_of_draw(draw_u64())) {
            verifier.push_back(kPkceCharacters[*index]);
        }
    }
    return verifier;
}

}  // namespace

std::optional<std::size_t> pkce_index_of_draw(std::uint64_t draw) {
    static_assert(kPkceCharacters.size() == 66);
    const Uint128 product = static_cast<Uint128>(draw) * kPkceCharacters.size();
    const auto low = static_cast<std::uint64_t>(product);
    if (low > kLargestAcceptedLowHalf) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(product >> 64);
}

std::string pkce_challenge(std::string_view verifier) {
    const Sha256Digest digest = sha256(verifier);
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

PkcePair new_pkce_pair() {
    PkcePair pair;
    pair.verifier = random_verifier();
    pair.challenge = pkce_challenge(pair.verifier);
    return pair;
}

}  // namespace zelo::account
