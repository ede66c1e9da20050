// libFuzzer target for the embedded page store (brotli streams) and the serving rules of the local asset
// origin, whose request paths any page can choose.
#include "app/embedded_content.hpp"
#include "shell/asset_serving.hpp"
#include "shell/embedded_pages.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {
using Bytes = std::vector<std::uint8_t>;
const zelo::shell::EmbeddedPages& shipped() {
    static const zelo::shell::EmbeddedPages pages = zelo::app::create_embedded_pages();
    return pages;
}
bool known_type(const std::string& t) {
    return t == "text/html" || t == "text/css" || t == "text/javascript" || t == "image/png" ||
           t == "application/octet-stream";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0] % 3;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (mode == 0) {
        // Arbitrary stored bytes: never crash, never exceed the cap; a success must match the reference
        // one-shot decoder, and must be rejected once a byte is appended.
        const std::size_t cap = 1 << 20;
        const auto ours = zelo::shell::brotli_decompress(rest, cap);
        if (ours) {
            if (ours->size() > cap)
                __builtin_trap();
            Bytes reference(ours->size() + 1);
            std::size_t reference_size = reference.size();
            if (BrotliDecoderDecompress(rest.size(), rest.data(), &reference_size, reference.data()) !=
                    BROTLI_DECODER_RESULT_SUCCESS ||
                reference_size != ours->size() ||
                !std::equal(ours->begin(), ours->end(), reference.begin())) {
                __builtin_trap();
            }
            Bytes longer(rest.begin(), rest.end());
            longer.push_back(0);
            if (zelo::shell::brotli_decompress(longer, cap))
                __builtin_trap();
            // A cap just below the output must refuse it.
            if (!ours->empty() && zelo::shell::brotli_decompress(rest, ours->size() - 1))
                __builtin_trap();
        }
        // Round trip: compressing the input and decoding gives it back.
        Bytes packed(BrotliEncoderMaxCompressedSize(rest.size()) + 16);
        std::size_t packed_size = packed.size();
        if (BrotliEncoderCompress(1, 18, BROTLI_MODE_GENERIC, rest.size(), rest.data(), &packed_size,
                                  packed.data())) {
            packed.resize(packed_size);
            const auto back = zelo::shell::brotli_decompress(packed, cap);
            if (!back || !std::equal(back->begin(), back->end(), rest.begin(), rest.end()))
                __builtin_trap();
        }
    } else if (mode == 1) {
        // Arbitrary request paths against the shipped set: always answered, by one of its entries.
        const std::string_view request(reinterpret_cast<const char*>(rest.data()), rest.size());
        const auto response = zelo::shell::serve_app_asset(shipped(), request);
        if (!response)
            __builtin_trap();
        bool listed = false;
        for (const auto& entry : shipped().entries())
            listed |= entry.path == response->path;
        if (!listed || !known_type(response->content_type) ||
            response->content_type == "application/octet-stream")
            __builtin_trap();
        if (shipped().read_page(response->path) != response->body)
            __builtin_trap();
        // A request that names an entry exactly gets that entry.
        for (const auto& entry : shipped().entries()) {
            if (request == entry.path && response->path != entry.path)
                __builtin_trap();
        }
    } else {
        // Content type of arbitrary bytes under an arbitrary path.
        const std::size_t split = rest.empty() ? 0 : rest[0] % (rest.size());
        const std::span<const std::uint8_t> body = rest.subspan(split);
        const std::string_view path(reinterpret_cast<const char*>(rest.data()), split);
        const std::string type = zelo::shell::asset_content_type(body, path);
        if (!known_type(type))
            __builtin_trap();
        static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (body.size() >= 8 && std::equal(kPng, kPng + 8, body.begin()) && type != "image/png")
            __builtin_trap();
    }
    return 0;
}
