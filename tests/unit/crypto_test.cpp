#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zelo {
namespace {

using namespace std::string_literals;

TEST(Sha256, Fips180Vectors) {
    EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_lower(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The span overload hashes the same bytes, NULs included.
    const std::vector<uint8_t> bytes = {'a', 0, 'b'};
    EXPECT_EQ(sha256(bytes), sha256("a\0b"s));
}

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(hex_lower(""), "");
    EXPECT_EQ(hex_lower("\x00\x0f\xab\xff"s), "000fabff");
}

struct Base64Case {
    std::string bytes;
    std::string standard;
    std::string url;
};

// RFC 4648 §10, plus bytes that use the two characters where the alphabets differ.
TEST(Base64, Rfc4648Vectors) {
    const Base64Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {"\x00\x00"s, "AAA=", "AAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        EXPECT_EQ(base64_decode(c.standard), c.bytes);
        EXPECT_EQ(base64url_decode(c.url), c.bytes);
    }
}

TEST(Base64, StrictDecodingRejects) {
    const char* const standard_rejects[] = {
        "Zg",            // missing padding
        "Zg=",           // short padding
        "Zg===",         // extra padding
        "Zm9v=",         // padding where none is due
        "Zh==",          // nonzero unused bits (the canonical form is Zg==)
        "Z",             // a lone sextet is no byte
        "Zm9v\n",        // white space
        " Zm9v",         // leading white space
        "Zm 9v",         // inner white space
        "Zg==Zg==",      // text after the padding
        "-_-_",          // URL-safe alphabet
        "Zm9v\xC3\xA9",  // non-ASCII
        "Pz8\xFF",      // a byte above 0x7F where "Pz8/" has its "/" (libsodium reads it as "/")
    };
    for (const char* text : standard_rejects) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decode(text), std::nullopt);
    }
    const char* const url_rejects[] = {
        "Zg==",   // padding is never used
        "Zm8=",   // padding is never used
        "Zh",     // nonzero unused bits
        "Z",      // a lone sextet
        "+/+/",   // standard alphabet
        "Zm9v.",  // trailing garbage
        "Pz8\xFF",  // a byte above 0x7F where "Pz8_" has its "_"
    };
    for (const char* text : url_rejects) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64url_decode(text), std::nullopt);
    }
    EXPECT_EQ(base64_decode("Zm9v\0"s), std::nullopt);
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    for (size_t length = 0; length <= bytes.size(); length += 37) {
        const std::string part = bytes.substr(length % 7, length);
        EXPECT_EQ(base64_decode(base64_encode(part)), part);
        EXPECT_EQ(base64url_decode(base64url_encode(part)), part);
    }
}

// RFC 7636 Appendix B: the S256 challenge is base64url(SHA-256(verifier)).
TEST(Pkce, Rfc7636AppendixB) {
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const auto digest = sha256(verifier);
    const std::string challenge = base64url_encode(std::string(digest.begin(), digest.end()));
    EXPECT_EQ(challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The verifier is the base64url form of the 32 octets the appendix lists.
    const auto octets = base64url_decode(verifier);
    ASSERT_TRUE(octets.has_value());
    EXPECT_EQ(hex_lower(*octets), "7418dfb49799e0254ffa607dd8adbbba16d4254d69d6bff05b58055853848d79");
}

TEST(Random, DrawsDifferAndStayBelowTheBound) {
    std::array<uint8_t, 32> a{};
    std::array<uint8_t, 32> b{};
    random_bytes(a);
    random_bytes(b);
    EXPECT_NE(a, b);
    bool seen[7] = {};
    for (int i = 0; i < 2000; ++i) {
        const uint32_t value = random_uniform(7);
        ASSERT_LT(value, 7u);
        seen[value] = true;
    }
    for (bool s : seen) {
        EXPECT_TRUE(s);
    }
    EXPECT_EQ(random_uniform(1), 0u);
    EXPECT_EQ(random_uniform(0), 0u);
    random_bytes(std::span<uint8_t>());
}

TEST(Random, ThreadsThatDrawFirstAllGetTheirOwnBytes) {
    // Each test runs in a fresh process, so these are its first draws, from several threads at once: none may
    // see a generator that another thread has not finished setting up (bytes left zero, or the same stream).
    std::vector<std::thread> threads;
    std::vector<std::array<uint8_t, 16>> draws(8);
    for (auto& draw : draws) {
        threads.emplace_back([&draw] { random_bytes(draw); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < draws.size(); ++i) {
        for (size_t j = i + 1; j < draws.size(); ++j) {
            EXPECT_NE(draws[i], draws[j]) << "threads " << i << " and " << j;
        }
    }
}

}  // namespace
}  // namespace zelo
