#include "base/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/crypto.hpp"
#include "base/unique_fd.hpp"

namespace zelo {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text(int error) {
    return std::strerror(error);
}

mode_t mode_bits(std::filesystem::perms mode) {
    return static_cast<mode_t>(mode & std::filesystem::perms::mask);
}

// Opens a new file that nobody else has opened under `mode`: O_EXCL refuses a name someone else took or a
// link planted under it, and fchmod lifts the umask's bits off (the umask may not take any away either).
FilePtr create_exclusively(const std::filesystem::path& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return nullptr;
    }
    if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        return nullptr;
    }
    FilePtr file(::fdopen(fd, "wb"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
    }
    return file;
}

}  // namespace

std::filesystem::path unique_name_beside(const std::filesystem::path& path) {
    std::array<uint8_t, 6> noise{};
    random_bytes(noise);
    // Appended piece by piece: GCC 12 at -O2 takes `"." + std::string` for overlapping copies (-Wrestrict).
    std::string name = ".";
    name += path.filename().native();
    name += '.';
    name += hex_lower(noise);
    return path.parent_path() / name;
}

bool is_unique_name_beside(const std::filesystem::path& candidate, const std::filesystem::path& path) {
    const std::string prefix = "." + path.filename().native() + ".";
    const std::string name = candidate.filename().native();
    if (candidate.parent_path() != path.parent_path() || !name.starts_with(prefix) ||
        name.size() != prefix.size() + 12) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Expected<void, std::string> make_folders(const std::filesystem::path& folder, std::filesystem::perms mode) {
    std::error_code error;
    if (folder.empty() || std::filesystem::exists(folder, error)) {
        return {};
    }
    if (auto parent = make_folders(folder.parent_path(), mode); !parent) {
        return parent;
    }
    if (::mkdir(folder.c_str(), mode_bits(mode)) != 0) {
        if (errno == EEXIST) {
            return {};  // made by someone else meanwhile: theirs, with their mode
        }
        return make_unexpected("could not make the folder " + folder.string() + ": " + errno_text(errno));
    }
    // mkdir's mode passes through the umask; the folder is ours, so it gets exactly the mode asked for.
    if (::chmod(folder.c_str(), mode_bits(mode)) != 0) {
        return make_unexpected("could not set the mode of " + folder.string() + ": " + errno_text(errno));
    }
    return {};
}

Expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    if (auto made = make_folders(folder, std::filesystem::perms::owner_all); !made) {
        return made;
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return make_unexpected("could not read the mode of " + folder.string() + ": " + errno_text(errno));
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(folder.c_str(), S_IRWXU) != 0) {
        return make_unexpected("could not set the mode of " + folder.string() + ": " + errno_text(errno));
    }
    return {};
}

Expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                                  std::filesystem::perms mode) {
    std::filesystem::path temporary;
    FilePtr file;
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = unique_name_beside(path);
        file = create_exclusively(temporary, mode_bits(mode));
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

Expected<void, std::string> move_file_over(const std::filesystem::path& from, const std::filesystem::path& to,
                                           std::filesystem::perms mode) {
    if (from.parent_path() != to.parent_path()) {
        return make_unexpected(from.string() + " is not in the folder of " + to.string());
    }
    auto fail = [&](std::string_view step) {
        return make_unexpected("could not " + std::string(step) + " " + from.string() + ": " +
                               errno_text(errno));
    };
    {
        // O_NOFOLLOW: a link planted under the name would otherwise have its target's mode changed.
        UniqueFd file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0) {
            return fail("open");
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0) {
            return fail("read the status of");
        }
        if (!S_ISREG(status.st_mode)) {
            errno = EINVAL;
            return fail("install");
        }
        if (::fchmod(file.get(), mode_bits(mode)) != 0) {
            return fail("set the mode of");
        }
        if (::fsync(file.get()) != 0) {
            return fail("flush");
        }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return make_unexpected("could not replace " + to.string() + ": " + errno_text(errno));
    }
    // The rename itself lives in the folder: flushed too, or a crash could bring the old name back. Past the
    // rename the new file is in place, so a folder that cannot be flushed is no failure of the move.
    const auto folder = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
    if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
        (void)::fsync(dir.get());
    }
    return {};
}

}  // namespace zelo
