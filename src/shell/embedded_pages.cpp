#include "shell/embedded_pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace zelo::shell {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderHandle = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

EmbeddedPages::EmbeddedPages(std::vector<StoredPage> pages, std::vector<std::string> script_hashes,
                             std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : m_pages(std::move(pages)),
      m_script_hashes(std::move(script_hashes)),
      m_page_hashes(std::move(page_hashes)) {}

void EmbeddedPages::setup() const {}

std::optional<std::vector<std::uint8_t>> EmbeddedPages::read_page(std::string_view path) const {
    const auto entry = std::find_if(m_pages.begin(), m_pages.end(),
                                    [&](const StoredPage& page) { return page.path == path; });
    if (entry == m_pages.end()) {
        return std::nullopt;
    }
    return brotli_decompress(entry->stored);
}

std::vector<std::string> EmbeddedPages::hash_sources(std::string_view path) const {
    std::vector<std::string> sources = m_script_hashes;
    if (const auto own = m_page_hashes.find(path); own != m_page_hashes.end()) {
        sources.insert(sources.end(), own->second.begin(), own->second.end());
    }
    return sources;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream,
                                                           std::size_t max_size) {
    const DecoderHandle decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::nullopt;
    }
    // One byte of room past the limit tells "exactly max_size" apart from "more than max_size".
    const std::size_t ceiling = max_size + 1;
    // Start at the stored length and double: a text page about three times its stored size takes two steps.
    std::vector<std::uint8_t> out(std::clamp<std::size_t>(stream.size(), 1, ceiling));

    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    std::size_t produced = 0;
    for (;;) {
        std::uint8_t* next_out = out.data() + produced;
        std::size_t available_out = out.size() - produced;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // The stream ended; bytes after its last meta-block mean the stored value is not one stream.
                if (available_in != 0 || produced > max_size) {
                    return std::nullopt;
                }
                out.resize(produced);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                if (out.size() >= ceiling) {
                    return std::nullopt;
                }
                out.resize(std::min(out.size() * 2, ceiling));
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // All input was given at once, so the stream is cut short.
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

}  // namespace zelo::shell
