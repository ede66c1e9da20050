#include "base/file_replace.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/crypto.hpp"

namespace zelo {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text(int error) {
    return std::strerror(error);
}

// A name nobody else uses: the target's name behind a dot, then random hex.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
    std::array<uint8_t, 6> noise{};
    random_bytes(noise);
    return path.parent_path() / ("." + path.filename().string() + "." + hex_lower(noise));
}

}  // namespace

Expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary;
    FilePtr file;
    // "x" opens exclusively (C11): a name someone else took, or a link planted under it, is never written.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = temporary_name(path);
        file.reset(std::fopen(temporary.c_str(), "wbx"));
        if (!file && errno != EEXIST) {
            break;
        }
    }
    if (!file) {
        return make_unexpected("could not create a file next to " + path.string() + ": " + errno_text(errno));
    }
    auto fail = [&](std::string_view step, int error) {
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return make_unexpected("could not " + std::string(step) + " " + path.string() + ": " +
                               errno_text(error));
    };
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        return fail("write", errno);
    }
    // fclose flushes: a full disk shows up here at the latest.
    if (std::fclose(file.release()) != 0) {
        return fail("write", errno);
    }
    std::error_code renamed;
    std::filesystem::rename(temporary, path, renamed);
    if (renamed) {
        return fail("replace", renamed.value());
    }
    return {};
}

}  // namespace zelo
