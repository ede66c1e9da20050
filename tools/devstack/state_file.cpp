#include "devstack/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/expected.hpp"
#include "base/file_replace.hpp"

namespace zelo::devstack {
namespace {

namespace fs = std::filesystem;

// Far beyond any real state (a few accounts and tokens); a bigger file is not ours.
constexpr off_t kMaxStateBytes = 64 * 1024 * 1024;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    // Closes now, so that a late write error (NFS, a full disk) is seen; errno is set on failure.
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

  private:
    int m_fd;
};

std::string errno_text(int error) {
    return std::strerror(error);
}

fs::path broken_path(const fs::path& path) {
    fs::path broken = path;
    broken += ".broken";
    return broken;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// The new file under a name nobody else uses, mode 0600 from its first moment (it holds passwords and
// tokens); then renamed over the old one, which is atomic within one folder (rename(2)).
Expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
    // Folders the devstack makes are its own: 0700, as the XDG base directory rules ask of the state folder.
    if (auto folders = make_folders(path.parent_path(), fs::perms::owner_all); !folders)
        return folders;
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = unique_name_beside(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return make_unexpected("cannot make a file in " + path.parent_path().string() + ": " +
                               errno_text(errno));
    FileDescriptor file(fd);
    const auto fail = [&](std::string_view step) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return make_unexpected("cannot " + std::string(step) + ": " + errno_text(error));
    };
    // fsync before the rename: otherwise a crash can leave the new name on an empty file.
    if (!write_all(file.get(), text) || ::fsync(file.get()) != 0 || !file.close())
        return fail("write " + temporary.string());
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("rename " + temporary.string() + " to " + path.string());
    return {};
}

}  // namespace

fs::path default_state_file() {
    const fs::path relative = fs::path("zelo-devstack") / "state.json";
    const char* state_home = std::getenv("XDG_STATE_HOME");
    if (state_home != nullptr && fs::path(state_home).is_absolute())
        return fs::path(state_home) / relative;
    const char* home = std::getenv("HOME");
    if (home != nullptr && fs::path(home).is_absolute())
        return fs::path(home) / ".local" / "state" / relative;
    return {};
}

StateFile::StateFile(fs::path path, StateReport report)
    : m_path(std::move(path)), m_report(std::move(report)) {}

std::optional<std::string> StateFile::read() {
    if (!enabled())
        return std::nullopt;
    FileDescriptor file(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        // ENOTDIR: a folder on the way is a file, so there is no state file either.
        if (errno != ENOENT && errno != ENOTDIR)
            set_aside("cannot open it: " + errno_text(errno));
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        set_aside("cannot read it: " + errno_text(errno));
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        set_aside("it is not a regular file");
        return std::nullopt;
    }
    if (status.st_size > kMaxStateBytes) {
        set_aside("it is larger than 64 MiB");
        return std::nullopt;
    }
    std::string bytes;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            set_aside("cannot read it: " + errno_text(errno));
            return std::nullopt;
        }
        if (got == 0)
            break;
        bytes.append(buffer.data(), static_cast<size_t>(got));
        if (bytes.size() > static_cast<size_t>(kMaxStateBytes)) {
            set_aside("it is larger than 64 MiB");
            return std::nullopt;
        }
    }
    m_written = bytes;
    return bytes;
}

void StateFile::set_aside(std::string_view why) {
    m_written.reset();
    const fs::path broken = broken_path(m_path);
    const std::string problem =
        "the state file " + m_path.string() + " is of no use (" + std::string(why) + "); ";
    if (::rename(m_path.c_str(), broken.c_str()) == 0)
        report(problem + "moved it to " + broken.string() + " and started fresh");
    else
        report(problem + "could not move it to " + broken.string() + " (" + errno_text(errno) +
               "), so it will be overwritten; started fresh");
}

void StateFile::write(const std::string& text) {
    if (!enabled() || m_written == text)
        return;
    if (auto replaced = replace_file(m_path, text); !replaced) {
        m_written.reset();
        if (!m_failing)
            report("cannot save the state to " + m_path.string() + ": " + replaced.error() +
                   " (the stand-ins go on, keeping it in memory)");
        m_failing = true;
        return;
    }
    m_written = text;
    m_failing = false;
}

void StateFile::report(const std::string& line) const {
    if (m_report)
        m_report(line);
}

}  // namespace zelo::devstack
