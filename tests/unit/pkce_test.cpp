// PKCE: the RFC's own example, the draw at the edges of its rejection rule, and what many fresh pairs look
// like.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "account/pkce.hpp"

namespace zelo::account {
namespace {

TEST(Pkce, ChallengeOfTheRfc7636AppendixBVerifier) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, DrawsAtTheEdgesOfTheRejectionRule) {
    struct Case {
        const char* name;
        std::uint64_t draw;
        std::optional<std::size_t> index;
    };
    const Case cases[] = {
        {"zero", 0, 0},
        {"largest draw of index 0: low half 0x83FFFFFFFFFFFFBE", 0x01FFFFFFFFFFFFFF, 0},
        {"next draw: low half 0x8400000000000000, one above the limit", 0x0200000000000000, std::nullopt},
        {"low half 0x83FFFFFFFFFFFFFE, the largest reachable", 0x727C1F07C1F07C1F, 29},
        {"low half 0x8400000000000000 in the upper half", 0x8200000000000000, std::nullopt},
        {"smallest draw of index 65", 0xFC1F07C1F07C2000, 65},
        {"largest value: low half above the limit", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pkce_index_of_draw(c.draw), c.index);
    }
}

TEST(Pkce, FreshPairsUseTheWholeSetAtTheRightLengths) {
    std::set<char> seen;
    std::set<std::string> verifiers;
    for (int i = 0; i < 2000; ++i) {
        const PkcePair pair = new_pkce_pair();
        ASSERT_EQ(pair.verifier.size(), kVerifierLength);
        ASSERT_EQ(pair.verifier.find_first_not_of(kPkceCharacters), std::string::npos) << pair.verifier;
        ASSERT_EQ(pair.challenge, pkce_challenge(pair.verifier));
        ASSERT_EQ(pair.challenge.size(), 43u);
        seen.insert(pair.verifier.begin(), pair.verifier.end());
        verifiers.insert(pair.verifier);
    }
    // 128,000 draws: a character that never shows up means an index the draw cannot reach.
    EXPECT_EQ(seen, std::set<char>(kPkceCharacters.begin(), kPkceCharacters.end()));
    EXPECT_EQ(verifiers.size(), 2000u);
}

}  // namespace
}  // namespace zelo::account
