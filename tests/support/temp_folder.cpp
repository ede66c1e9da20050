/*
 * Gives each test a uniquely named folder under the system temporary directory and deletes it,
 * with everything inside, when the TempFolder is destroyed. Tests may make folders immutable or
 * read-only; the destructor undoes both with set_folder_immutable and permission changes before
 * removing the folder. file_bytes and write_file_bytes read and write whole files as raw bytes.
 */
#include "support/temp_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace zelo::test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    // mkdtemp fills in the six X's in place, which is why the pattern is a mutable string and
    // becomes m_path afterwards.
    std::string pattern = (fs::temp_directory_path() / "zelo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed in " + fs::temp_directory_path().string());
    }
    m_path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Tests make folders read-only to provoke write failures; give them back so they can go.
    for (auto it = fs::recursive_directory_iterator(m_path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored)) {
            set_folder_immutable(it->path(), false);
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // The iterator does not visit the root itself, so its permissions are restored separately.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

bool set_folder_immutable(const fs::path& folder, bool immutable) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    // The flags are read first and only FS_IMMUTABLE_FL is changed, so other inode flags are kept.
    // Changing that flag usually needs CAP_LINUX_IMMUTABLE; a failed ioctl returns false.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A missing or unreadable file yields an empty string, because the failed stream reads as
    // immediate end of file.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const fs::path& path, const std::string& bytes) {
    std::error_code ignored;
    // Missing parent folders are created first. Errors there and in the write itself are not
    // reported.
    fs::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace zelo::test
