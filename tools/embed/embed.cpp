// Build-time tool: compresses the sign-in page files with brotli and writes them, the script's hash source
// and the icon pictures into one C++ source for the zelo_content library. Runs once per build;
// single-threaded.
//
//   zelo_embed OUTPUT.cpp --page /signin.js=FILE ... --script-hash /signin.js --icon 32=FILE ...
//
// The output depends only on the input bytes, so a rebuild from the same files gives the same source.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct EmbedError {
    std::string message;
};
template <class T>
using Result = zelo::Expected<T, EmbedError>;

struct PageInput {
    std::string path;
    std::string file;
};

struct IconInput {
    int size = 0;
    std::string file;
};

struct Options {
    std::string output;
    std::vector<PageInput> pages;
    std::string hashed_script;  // the page whose SHA-256 becomes the script hash source
    std::vector<IconInput> icons;
};

struct Page {
    std::string path;
    std::size_t file_size = 0;
    Bytes stored;
};

struct Icon {
    int size = 0;
    Bytes png;
};

EmbedError error(std::string message) {
    return EmbedError{std::move(message)};
}

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<Bytes> read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return zelo::make_unexpected(error("cannot open " + file));
    }
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return zelo::make_unexpected(error("cannot read " + file));
    }
    return bytes;
}

// Quality 11 with a 22-bit window: the densest standard settings; the program reads any conforming stream.
// The encoder is told whether the bytes are text because it tunes its context modelling for UTF-8.
Result<Bytes> compress(const Bytes& file, const std::string& path) {
    const BrotliEncoderMode mode =
        zelo::is_valid_utf8(as_text(file)) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
    Bytes stored(BrotliEncoderMaxCompressedSize(file.size()));
    std::size_t stored_size = stored.size();
    if (stored.empty() || BrotliEncoderCompress(11, 22, mode, file.size(), file.data(), &stored_size,
                                                stored.data()) != BROTLI_TRUE) {
        return zelo::make_unexpected(error("brotli could not compress " + path));
    }
    stored.resize(stored_size);

    // A stream that does not give back the file exactly would only show up at run time as a missing page.
    Bytes check(file.size());
    std::size_t check_size = check.size();
    if (BrotliDecoderDecompress(stored.size(), stored.data(), &check_size, check.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        check_size != file.size() || check != file) {
        return zelo::make_unexpected(error("brotli round trip failed for " + path));
    }
    return stored;
}

std::uint32_t read_be32(const Bytes& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The icon's declared size must be what its IHDR says (PNG §11.2.2), so that the program never scales a
// picture it believes to be native.
Result<Icon> load_icon(const IconInput& input) {
    auto png = read_file(input.file);
    if (!png) {
        return zelo::make_unexpected(png.error());
    }
    static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR";
    constexpr std::size_t kSignatureSize = 16;
    if (png->size() < kSignatureSize + 8 ||
        as_text(*png).substr(0, kSignatureSize) != std::string_view(kSignature.data(), kSignatureSize)) {
        return zelo::make_unexpected(error(input.file + " is not a PNG file"));
    }
    const auto size = static_cast<std::uint32_t>(input.size);
    if (read_be32(*png, 16) != size || read_be32(*png, 20) != size) {
        return zelo::make_unexpected(
            error(input.file + " is not " + std::to_string(size) + " pixels square"));
    }
    return Icon{input.size, std::move(*png)};
}

// A Content-Security-Policy hash source (CSP Level 3 §2.3.1): the digest of the script's exact bytes.
std::string script_hash_source(const Bytes& script) {
    const zelo::Sha256Digest digest = zelo::sha256(script);
    return "'sha256-" +
           zelo::base64_encode(
               std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
           "'";
}

// Octal escapes end after three digits, unlike hex ones, so no following character can extend them.
std::string cpp_string_literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void append_array(std::string& out, std::string_view name, const Bytes& bytes) {
    out += "static constexpr std::uint8_t ";
    out += name;
    out += "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += i % 16 == 0 ? "\n    " : " ";
        char hex[6];
        std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
        out += hex;
    }
    out += "\n};\n\n";
}

std::string generate(const std::vector<Page>& pages, const std::string& hash_source,
                     const std::vector<Icon>& icons) {
    std::string out =
        "// Generated at build time by tools/embed/embed.cpp from web/ and icons/. Do not edit.\n"
        "#include \"app/embedded_content.hpp\"\n\n"
        "#include <cstdint>\n#include <span>\n\n"
        "namespace zelo::app {\n\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        out += "// " + cpp_string_literal(pages[i].path) + ": " + std::to_string(pages[i].file_size) +
               " bytes, stored as " + std::to_string(pages[i].stored.size()) + "\n";
        append_array(out, "kPage" + std::to_string(i), pages[i].stored);
    }
    for (std::size_t i = 0; i < icons.size(); ++i) {
        out += "// " + std::to_string(icons[i].size) + " x " + std::to_string(icons[i].size) + " icon\n";
        append_array(out, "kIcon" + std::to_string(i), icons[i].png);
    }

    if (!icons.empty()) {
        out += "static constexpr IconPng kIcons[] = {\n";
        for (std::size_t i = 0; i < icons.size(); ++i) {
            out += "    {" + std::to_string(icons[i].size) + ", kIcon" + std::to_string(i) + "},\n";
        }
        out += "};\n\n";
    }

    out += "shell::EmbeddedPages create_embedded_pages() {\n    return shell::EmbeddedPages(\n        {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        out += "            {" + cpp_string_literal(pages[i].path) + ", kPage" + std::to_string(i) + "},\n";
    }
    out += "        },\n        {";
    if (!hash_source.empty()) {
        out += cpp_string_literal(hash_source);
    }
    out += "}, {});\n}\n\n";
    out += icons.empty() ? "std::span<const IconPng> builtin_icon_pngs() { return {}; }\n"
                         : "std::span<const IconPng> builtin_icon_pngs() { return kIcons; }\n";
    out += "\n}  // namespace zelo::app\n";
    return out;
}

// "KEY=VALUE" split at the first "=".
bool split_pair(std::string_view argument, std::string& key, std::string& value) {
    const std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == argument.size()) {
        return false;
    }
    key = argument.substr(0, equals);
    value = argument.substr(equals + 1);
    return true;
}

Result<Options> parse_arguments(int argc, char** argv) {
    if (argc < 2) {
        return zelo::make_unexpected(
            error("usage: zelo_embed OUTPUT.cpp --page PATH=FILE... "
                  "[--script-hash PATH] --icon SIZE=FILE..."));
    }
    Options options;
    options.output = argv[1];
    for (int i = 2; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            return zelo::make_unexpected(error(std::string(flag) + " needs a value"));
        }
        const std::string_view value = argv[i + 1];
        std::string key;
        std::string file;
        if (flag == "--page" && split_pair(value, key, file) && key.front() == '/') {
            options.pages.push_back({key, file});
        } else if (flag == "--icon" && split_pair(value, key, file)) {
            int size = 0;
            const auto [end, status] = std::from_chars(key.data(), key.data() + key.size(), size);
            if (status != std::errc{} || end != key.data() + key.size() || size <= 0) {
                return zelo::make_unexpected(error("bad icon size in " + std::string(value)));
            }
            options.icons.push_back({size, file});
        } else if (flag == "--script-hash") {
            options.hashed_script = value;
        } else {
            return zelo::make_unexpected(
                error("bad argument: " + std::string(flag) + " " + std::string(value)));
        }
    }
    return options;
}

Result<std::string> build(const Options& options) {
    std::vector<Page> pages;
    std::string hash_source;
    for (const PageInput& input : options.pages) {
        auto file = read_file(input.file);
        if (!file) {
            return zelo::make_unexpected(file.error());
        }
        auto stored = compress(*file, input.path);
        if (!stored) {
            return zelo::make_unexpected(stored.error());
        }
        if (input.path == options.hashed_script) {
            hash_source = script_hash_source(*file);
        }
        pages.push_back({input.path, file->size(), std::move(*stored)});
    }
    if (!options.hashed_script.empty() && hash_source.empty()) {
        return zelo::make_unexpected(error("--script-hash names no --page: " + options.hashed_script));
    }
    std::vector<Icon> icons;
    for (const IconInput& input : options.icons) {
        auto icon = load_icon(input);
        if (!icon) {
            return zelo::make_unexpected(icon.error());
        }
        icons.push_back(std::move(*icon));
    }
    return generate(pages, hash_source, icons);
}

// Written beside the target and renamed over it, so an interrupted build never leaves half a source.
Result<void> write_file(const std::string& file, const std::string& text) {
    const std::string partial = file + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) {
            return zelo::make_unexpected(error("cannot write " + partial));
        }
    }
    if (std::rename(partial.c_str(), file.c_str()) != 0) {
        return zelo::make_unexpected(error("cannot rename " + partial + " to " + file));
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_arguments(argc, argv);
    if (!options) {
        std::fprintf(stderr, "zelo_embed: %s\n", options.error().message.c_str());
        return 2;
    }
    const auto source = build(*options);
    if (!source) {
        std::fprintf(stderr, "zelo_embed: %s\n", source.error().message.c_str());
        return 1;
    }
    if (const auto written = write_file(options->output, *source); !written) {
        std::fprintf(stderr, "zelo_embed: %s\n", written.error().message.c_str());
        return 1;
    }
    return 0;
}
