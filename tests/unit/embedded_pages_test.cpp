#include "shell/embedded_pages.hpp"

#include "app/embedded_content.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelo::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string to_text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes brotli(const Bytes& input, int quality = 11, int window_bits = 22) {
    Bytes out(BrotliEncoderMaxCompressedSize(input.size()) + 16);
    std::size_t size = out.size();
    EXPECT_EQ(BrotliEncoderCompress(quality, window_bits, BROTLI_MODE_GENERIC, input.size(), input.data(),
                                    &size, out.data()),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

Bytes brotli(std::string_view text, int quality = 11, int window_bits = 22) {
    return brotli(to_bytes(text), quality, window_bits);
}

// Packs fields least significant bit first, as RFC 7932 §2 lays out a stream.
class BitWriter {
  public:
    void put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            if (m_used % 8 == 0) {
                m_bytes.push_back(0);
            }
            m_bytes.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << (m_used % 8));
            ++m_used;
        }
    }
    // The bits up to the next byte boundary; a conforming stream leaves them zero.
    Bytes finish(std::uint8_t padding = 0) {
        if (m_used % 8 != 0) {
            m_bytes.back() |= static_cast<std::uint8_t>(padding << (m_used % 8));
        }
        return m_bytes;
    }

  private:
    Bytes m_bytes;
    std::size_t m_used = 0;
};

// A simple prefix code (RFC 7932 §3.4) with one symbol, which then takes no bits at all to send.
void put_one_symbol_code(BitWriter& w, std::uint32_t symbol, int alphabet_bits) {
    w.put(1, 2);  // HSKIP 1: a simple code
    w.put(0, 2);  // NSYM - 1
    w.put(symbol, alphabet_bits);
}

// A hand-made stream whose single command copies one four-letter word of the static dictionary (RFC 7932
// §8): no literals, and a distance past everything written so far, which is what selects the dictionary.
// word_id is transform << 10 | word index; output_size is the length of the transformed word.
Bytes dictionary_word_stream(std::uint32_t word_id, std::uint32_t output_size, std::uint8_t padding = 0) {
    BitWriter w;
    w.put(0, 1);                      // WBITS: 16
    w.put(1, 1);                      // ISLAST
    w.put(0, 1);                      // ISLASTEMPTY
    w.put(0, 2);                      // MNIBBLES: 4
    w.put(output_size - 1, 16);       // MLEN - 1
    w.put(0, 3);                      // one block type each for literals, commands and distances
    w.put(0, 2);                      // NPOSTFIX
    w.put(0, 4);                      // NDIRECT
    w.put(0, 2);                      // context mode of the literal block type
    w.put(0, 2);                      // one literal and one distance prefix code, so no context maps
    put_one_symbol_code(w, 'x', 8);   // literals: none are inserted
    put_one_symbol_code(w, 130, 10);  // insert-and-copy: insert 0, copy 4, explicit distance
    // Distance = word_id + 1 (nothing has been written yet), sent through the code whose range holds it (§4).
    const std::uint32_t distance = word_id + 1;
    for (std::uint32_t h = 0; h < 48; ++h) {
        const int extra_bits = static_cast<int>(1 + (h >> 1));
        const std::uint32_t offset = ((2 + (h & 1)) << extra_bits) - 4;
        if (distance - 1 >= offset && distance - 1 < offset + (1u << extra_bits)) {
            put_one_symbol_code(w, 16 + h, 6);
            w.put(distance - 1 - offset, extra_bits);
            return w.finish(padding);
        }
    }
    ADD_FAILURE() << "no distance code for word " << word_id;
    return {};
}

EmbeddedPages one_page_set(std::string_view path, std::span<const std::uint8_t> stored) {
    return EmbeddedPages({{path, stored}}, {}, {});
}

struct DecodeCase {
    const char* name;
    Bytes content;
    int quality;
    int window_bits;
};

// Any conforming stream must decode: every encoder level, small and large windows, output far larger than
// the stored bytes (the buffer has to grow many times) and no output at all.
TEST(BrotliStreams, DecodeWhatTheEncoderWrote) {
    std::string prose;
    for (int i = 0; i < 4000; ++i) {
        prose += "Your agents can then work in your own browser, line " + std::to_string(i) + ".\n";
    }
    Bytes binary(70000);
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    const DecodeCase cases[] = {
        {"empty", {}, 11, 22},
        {"one byte", to_bytes("z"), 11, 22},
        {"prose at quality 0", to_bytes(prose), 0, 22},
        {"prose at quality 5, 10-bit window", to_bytes(prose), 5, 10},
        {"prose at quality 11, 24-bit window", to_bytes(prose), 11, 24},
        {"binary at quality 9", binary, 9, 16},
        {"a megabyte of zeros", Bytes(1 << 20, 0), 11, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stored = brotli(c.content, c.quality, c.window_bits);
        EXPECT_EQ(brotli_decompress(stored), c.content);
        EXPECT_EQ(one_page_set("/f", stored).read_page("/f"), c.content);
    }
}

TEST(BrotliStreams, StaticDictionaryReferences) {
    struct Case {
        std::uint32_t word_id;
        std::string_view expected;
    };
    // Words 0 and 1 of length four, then word 0 through transform 4 (capitalise, then a space) and
    // transform 5 (the word, then " the ").
    const Case cases[] = {{0, "time"}, {1, "down"}, {4u << 10, "Time "}, {5u << 10, "time the "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const Bytes stored = dictionary_word_stream(c.word_id, static_cast<std::uint32_t>(c.expected.size()));
        const auto page = one_page_set("/word.txt", stored).read_page("/word.txt");
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(to_text(*page), c.expected);
    }
}

TEST(BrotliStreams, BrokenStreamsAreAbsent) {
    const Bytes good = brotli("body { color: #2b2a27; }\n.card { width: 340px; }\n");
    ASSERT_TRUE(brotli_decompress(good).has_value());
    auto with_tail = [&](std::initializer_list<std::uint8_t> tail) {
        Bytes bytes = good;
        bytes.insert(bytes.end(), tail);
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes stored;
    };
    const Case cases[] = {
        {"no bytes", {}},
        {"cut by one byte", Bytes(good.begin(), good.end() - 1)},
        {"cut in half", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
        {"a zero byte after the end", with_tail({0})},
        {"a second stream after the end",
         [&] {
             Bytes twice = good;
             twice.insert(twice.end(), good.begin(), good.end());
             return twice;
         }()},
        {"padding bits set", dictionary_word_stream(0, 4, 1)},
        {"a transform that does not exist", dictionary_word_stream(121u << 10, 4)},
        {"a word longer than the meta-block", dictionary_word_stream(0, 3)},
        // WBITS "1 000 001" is reserved for the large-window extension, which RFC 7932 does not allow.
        {"large-window marker", {0x11, 0x00, 0x00}},
        {"plain text", to_bytes("not a brotli stream")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(brotli_decompress(c.stored), std::nullopt);
        EXPECT_EQ(one_page_set("/a.css", c.stored).read_page("/a.css"), std::nullopt);
    }
}

// The cap is on the output, whatever the stream's size: a few kilobytes may inflate without bound.
TEST(BrotliStreams, OutputIsCapped) {
    const Bytes ten = brotli("0123456789");
    EXPECT_EQ(brotli_decompress(ten, 10), to_bytes("0123456789"));
    EXPECT_EQ(brotli_decompress(ten, 9), std::nullopt);

    const Bytes at_cap = brotli(Bytes(kMaxPageSize, 'a'), 1);
    const Bytes over_cap = brotli(Bytes(kMaxPageSize + 1, 'a'), 1);
    ASSERT_LT(over_cap.size(), 100'000u);
    const auto decoded = one_page_set("/big", at_cap).read_page("/big");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), kMaxPageSize);
    EXPECT_EQ(one_page_set("/bomb", over_cap).read_page("/bomb"), std::nullopt);
}

TEST(EmbeddedPagesTest, KeysMatchByteForByte) {
    const Bytes stored = brotli("a");
    const EmbeddedPages pages({{"/a.txt", stored}}, {}, {});
    EXPECT_EQ(pages.read_page("/a.txt"), to_bytes("a"));
    using namespace std::string_view_literals;
    for (const std::string_view other :
         {"/A.txt"sv, "a.txt"sv, "/a.txt/"sv, "/a.tx"sv, "/a.txt\0"sv, "/a%2Etxt"sv, ""sv}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(pages.read_page(other), std::nullopt);
    }
}

TEST(EmbeddedPagesTest, ReadsAfreshOnEveryCall) {
    const Bytes time = dictionary_word_stream(0, 4);
    const Bytes down = dictionary_word_stream(1, 4);
    ASSERT_EQ(time.size(), down.size());
    Bytes storage = time;
    const EmbeddedPages pages({{"/word", storage}}, {}, {});

    auto first = pages.read_page("/word");
    const auto second = pages.read_page("/word");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // Each caller owns its buffer: writing into one leaves the next read untouched.
    (*first)[0] = 'X';
    EXPECT_EQ(pages.read_page("/word"), to_bytes("time"));
    // Nothing is cached: the stored bytes are read again.
    std::copy(down.begin(), down.end(), storage.begin());
    EXPECT_EQ(pages.read_page("/word"), to_bytes("down"));
}

TEST(EmbeddedPagesTest, OneCorruptEntryLeavesTheOthers) {
    const Bytes good = brotli("kept");
    const Bytes bad = dictionary_word_stream(0, 4, 1);
    const EmbeddedPages pages({{"/bad", bad}, {"/good", good}}, {}, {});
    EXPECT_EQ(pages.read_page("/bad"), std::nullopt);
    EXPECT_EQ(pages.read_page("/good"), to_bytes("kept"));
    ASSERT_EQ(pages.entries().size(), 2u);
    EXPECT_EQ(pages.entries()[0].path, "/bad");
}

TEST(EmbeddedPagesTest, HashSourcesAreTheCommonListThenThePagesOwn) {
    const EmbeddedPages pages({}, {"'sha256-common'"}, {{"/index.html", {"'sha256-a'", "'sha256-b'"}}});
    pages.setup();
    EXPECT_EQ(pages.hash_sources("/index.html"),
              (std::vector<std::string>{"'sha256-common'", "'sha256-a'", "'sha256-b'"}));
    EXPECT_EQ(pages.hash_sources("/other.html"), std::vector<std::string>{"'sha256-common'"});
    EXPECT_TRUE(EmbeddedPages().hash_sources("/index.html").empty());
}

// The shell answers asset requests from several tasks at once, each decoding into its own buffer.
TEST(EmbeddedPagesTest, ConcurrentReadsAgree) {
    const EmbeddedPages pages = app::create_embedded_pages();
    std::vector<Bytes> expected;
    for (const StoredPage& entry : pages.entries()) {
        expected.push_back(pages.read_page(entry.path).value());
    }
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    mismatches[t] += pages.read_page(pages.entries()[i].path) != expected[i];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::count(mismatches.begin(), mismatches.end(), 0), 8);
}

// --- The set this build ships ---

std::uint32_t be32(const Bytes& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

struct PngChunk {
    std::string type;
    std::size_t at;
    std::size_t size;
};

// The chunk list of a PNG (PNG 3rd ed. §5.3), or nothing when the layout does not add up.
std::optional<std::vector<PngChunk>> png_chunks(const Bytes& png) {
    static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), png.begin())) {
        return std::nullopt;
    }
    std::vector<PngChunk> chunks;
    for (std::size_t at = 8; at < png.size();) {
        if (png.size() - at < 12 || png.size() - at - 12 < be32(png, at)) {
            return std::nullopt;
        }
        chunks.push_back({std::string(png.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                                      png.begin() + static_cast<std::ptrdiff_t>(at) + 8),
                          at + 8, be32(png, at)});
        at += 12 + be32(png, at);
    }
    return chunks;
}

// Width, height, bit depth, colour type and interlace method from the IHDR.
struct Ihdr {
    std::uint32_t width, height;
    int depth, colour, interlace;
    bool operator==(const Ihdr&) const = default;
};

std::optional<Ihdr> read_ihdr(const Bytes& png) {
    const auto chunks = png_chunks(png);
    if (!chunks || chunks->empty() || chunks->front().type != "IHDR" || chunks->front().size != 13) {
        return std::nullopt;
    }
    const std::size_t at = chunks->front().at;
    return Ihdr{be32(png, at), be32(png, at + 4), png[at + 8], png[at + 9], png[at + 12]};
}

TEST(ShippedPages, FourEntriesInStoredOrderThatDecode) {
    const EmbeddedPages pages = app::create_embedded_pages();
    std::vector<std::string_view> paths;
    for (const StoredPage& entry : pages.entries()) {
        paths.push_back(entry.path);
        SCOPED_TRACE(entry.path);
        const auto file = pages.read_page(entry.path);
        ASSERT_TRUE(file.has_value());
        if (entry.path != "/logo.png") {
            const std::string text = to_text(*file);
            EXPECT_TRUE(is_valid_utf8(text));
            EXPECT_EQ(text.find('\r'), std::string::npos) << "line ends must be LF";
            EXPECT_EQ(text.find("@ZELO_"), std::string::npos) << "a template placeholder was left unfilled";
            EXPECT_LT(entry.stored.size(), file->size());
        }
    }
    EXPECT_EQ(paths,
              (std::vector<std::string_view>{"/signin.js", "/signin.css", "/index.html", "/logo.png"}));
}

TEST(ShippedPages, LogoIsA256PixelRgbaPngWithProfileAndMetadata) {
    const auto logo = app::create_embedded_pages().read_page("/logo.png");
    ASSERT_TRUE(logo.has_value());
    EXPECT_EQ(read_ihdr(*logo), (Ihdr{256, 256, 8, 6, 0}));

    const auto chunks = png_chunks(*logo);
    ASSERT_TRUE(chunks.has_value());
    auto position = [&](std::string_view type) {
        return std::find_if(chunks->begin(), chunks->end(),
                            [&](const PngChunk& c) { return c.type == type; }) -
               chunks->begin();
    };
    const auto count = static_cast<std::ptrdiff_t>(chunks->size());
    EXPECT_EQ(chunks->back().type, "IEND");
    // The colour profile must come before the image data to count (PNG 3rd ed. §5.6).
    EXPECT_LT(position("iCCP"), position("IDAT"));
    EXPECT_LT(position("eXIf"), count);
    EXPECT_EQ(position("tIME"), count) << "the picture must carry no time stamp";
    const bool has_xmp = std::any_of(chunks->begin(), chunks->end(), [&](const PngChunk& c) {
        constexpr std::string_view kKeyword("XML:com.adobe.xmp\0", 18);
        return c.type == "iTXt" && c.size > kKeyword.size() &&
               std::equal(kKeyword.begin(), kKeyword.end(),
                          logo->begin() + static_cast<std::ptrdiff_t>(c.at));
    });
    EXPECT_TRUE(has_xmp);
}

TEST(ShippedPages, IndexNamesTheDashboardHostAndTheElementsTheScriptUses) {
    const auto index = app::create_embedded_pages().read_page("/index.html");
    ASSERT_TRUE(index.has_value());
    const std::string html = to_text(*index);
    EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"en\">"));
    EXPECT_NE(html.find("<p class=\"lead\">Sign in with the account you use at " ZELO_TEST_DASHBOARD_HOST
                        ". Your agents can then work in your own Chrome and on this PC.</p>"),
              std::string::npos);
    for (const char* id :
         {"form", "email", "password", "submit", "google", "error", "store-note", "forgot", "create"}) {
        SCOPED_TRACE(id);
        EXPECT_NE(html.find(std::string(" id=\"") + id + "\""), std::string::npos);
    }
    EXPECT_NE(html.find("<div class=\"or\"><span>or</span></div>"), std::string::npos);
    EXPECT_NE(html.find("<button type=\"submit\" id=\"submit\" class=\"btn btn-gold\">Sign in</button>"),
              std::string::npos);
    // Relative references, so the page loads its parts from the asset origin it was served on.
    EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"signin.css\">"), std::string::npos);
    EXPECT_NE(html.find("<script src=\"signin.js\"></script>\n</body>"), std::string::npos);
    EXPECT_NE(html.find("<img class=\"logo\" src=\"logo.png\" alt=\"\" width=\"56\" height=\"56\">"),
              std::string::npos);
}

TEST(ShippedPages, ScriptHashSourceIsTheDigestOfTheDecodedScript) {
    const EmbeddedPages pages = app::create_embedded_pages();
    const auto script = pages.read_page("/signin.js");
    ASSERT_TRUE(script.has_value());
    const Sha256Digest digest = sha256(*script);
    const std::string expected =
        "'sha256-" +
        base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
    EXPECT_EQ(expected.size(), 53u);
    for (const StoredPage& entry : pages.entries()) {
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(pages.hash_sources(entry.path), std::vector<std::string>{expected});
    }
}

TEST(ShippedPages, BuiltinIconsAreSquareRgbaPngsOfTheirSize) {
    const auto icons = app::builtin_icon_pngs();
    std::vector<int> sizes;
    for (const app::IconPng& icon : icons) {
        sizes.push_back(icon.size);
        SCOPED_TRACE(icon.size);
        const auto size = static_cast<std::uint32_t>(icon.size);
        EXPECT_EQ(read_ihdr(Bytes(icon.png.begin(), icon.png.end())), (Ihdr{size, size, 8, 6, 0}));
    }
    EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));
}

}  // namespace
}  // namespace zelo::shell
