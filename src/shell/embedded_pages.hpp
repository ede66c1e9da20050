// The program's own web content (the sign-in page set), stored as brotli streams compiled into the program.
// Read-only after construction, so any thread may read it without a lock; owned by the application context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelo::shell {

// One file of the set: its path ("/" first) and its bytes as one complete brotli stream (RFC 7932).
// Both views point into storage that lives for the whole run (the program image).
struct StoredPage {
    std::string_view path;
    std::span<const std::uint8_t> stored;
};

// A stream that would inflate past this many bytes is treated as corrupt, so a hostile or broken stream
// cannot exhaust memory; the real pages are a few kilobytes.
inline constexpr std::size_t kMaxPageSize = std::size_t{16} << 20;

class EmbeddedPages {
  public:
    EmbeddedPages() = default;
    EmbeddedPages(std::vector<StoredPage> pages, std::vector<std::string> script_hashes,
                  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

    // Set-up hook the shell calls before serving; the set needs no preparation.
    void setup() const;

    // The decompressed file whose key equals `path` byte for byte; nothing when there is no such key or its
    // stream does not decode. Decompresses afresh on every call into a buffer of the caller's own.
    std::optional<std::vector<std::uint8_t>> read_page(std::string_view path) const;

    // Every entry in stored order.
    std::span<const StoredPage> entries() const { return m_pages; }

    // Content-security hash sources for one page: those common to every page, then the page's own.
    std::vector<std::string> hash_sources(std::string_view path) const;

  private:
    std::vector<StoredPage> m_pages;
    std::vector<std::string> m_script_hashes;
    std::map<std::string, std::vector<std::string>, std::less<>> m_page_hashes;
};

// Decompresses one whole brotli stream. Nothing when the stream is malformed, ends early, is followed by
// further bytes or inflates past `max_size`.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream,
                                                           std::size_t max_size = kMaxPageSize);

}  // namespace zelo::shell
