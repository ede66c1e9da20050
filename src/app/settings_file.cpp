#include "app/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace zelo::app {
namespace {

constexpr std::string_view kLastPageKey = "last_page";

// Owns one file descriptor.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes now, so that a failing close (a write the kernel could not finish) is seen.
    bool close() {
        const int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0;
    }

  private:
    int m_fd;
};

std::string errno_text() {
    return std::error_code(errno, std::generic_category()).message();
}

// The value of "last_page": a string, or null for none; any other kind makes the file unreadable.
std::optional<Settings> settings_from_value(const nlohmann::json& value) {
    if (value.is_null()) {
        return Settings{};
    }
    if (value.is_string()) {
        return Settings{value.get_ref<const std::string&>()};
    }
    return std::nullopt;
}

// Writes all of `bytes`; a write that reports no progress ends the attempt.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// After the rename the new directory entry is only durable once the folder itself is synced. Best effort:
// the file's content is already safe, and an unsynced rename at worst leaves the old file after a crash.
void sync_folder(const std::filesystem::path& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        (void)::fsync(dir.get());
    }
}

}  // namespace

std::string write_settings(const Settings& settings) {
    std::string out = "{\n  ";
    write_json_string(out, kLastPageKey);
    out.append(": ");
    if (settings.last_page) {
        write_json_string(out, *settings.last_page);
    } else {
        out.append("null");
    }
    out.append("\n}");
    return out;
}

std::optional<Settings> read_settings(std::string_view bytes) {
    // Repeated keys other than "last_page" are ignored like any other member, so the tree keeps the last one
    // and the repetition of "last_page" alone is checked separately.
    auto value = read_json(bytes, DuplicateKeys::KeepLast);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_array()) {
        if (value->size() != 1) {
            return std::nullopt;
        }
        return settings_from_value(value->front());
    }
    if (!value->is_object()) {
        return std::nullopt;
    }
    const auto* member = json_object_member(*value, kLastPageKey);
    if (member == nullptr) {
        return Settings{};
    }
    if (count_top_level_keys(bytes, kLastPageKey) > 1) {
        return std::nullopt;
    }
    return settings_from_value(*member);
}

std::filesystem::path settings_path(shell::Shell& shell) {
    if (auto folder = shell.app_data_folder()) {
        return *folder / kSettingsFileName;
    }
    return shell.temp_folder() / kSettingsFileName;
}

std::optional<std::string> read_last_page(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) {
        return std::nullopt;
    }
    auto settings = read_settings(std::move(bytes).str());
    if (!settings) {
        return std::nullopt;
    }
    return std::move(settings->last_page);
}

Expected<void, std::string> replace_settings_file(const std::filesystem::path& path,
                                                  const Settings& settings) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    // Same folder as the target, so that the rename stays on one file system and is atomic.
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        return make_unexpected("could not create a temporary file in " + folder.string() + ": " +
                               errno_text());
    }
    auto fail = [&](std::string_view step) {
        // errno first: building the message or the clean-up may change it.
        const std::string reason = errno_text();
        std::string message = "could not " + std::string(step) + " " + temporary + ": " + reason;
        ::unlink(temporary.c_str());
        return make_unexpected(std::move(message));
    };
    if (!write_all(file.get(), write_settings(settings))) {
        return fail("write");
    }
    if (::fsync(file.get()) != 0) {
        return fail("sync");
    }
    if (!file.close()) {
        return fail("close");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail("rename");
    }
    sync_folder(folder);
    return {};
}

}  // namespace zelo::app
