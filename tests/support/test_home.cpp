#include "support/test_home.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/child_process.hpp"

namespace zelo::test {
namespace {

// The program keeps a Unix socket in XDG_RUNTIME_DIR, and socket paths are limited to 107 bytes, so the
// folder lives directly in the temp folder with a short name.
std::filesystem::path make_root() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
    pattern += "/zelo-home.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("TestHome: cannot make " + pattern + ": " + std::strerror(errno));
    return pattern;
}

// Programs may leave folders without write permission (caches, sandboxes); those are opened up and the
// removal tried again, so a test never leaves its home behind.
void remove_tree(const std::filesystem::path& root) {
    std::error_code error;
    if (std::filesystem::remove_all(root, error) != static_cast<std::uintmax_t>(-1) && !error)
        return;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error))
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(root.c_str(), 0700);
    std::filesystem::remove_all(root, error);
}

}  // namespace

TestHome::TestHome() : m_root(make_root()) {
    for (const auto& folder : {home(), config(), data(), cache(), runtime()}) {
        if (::mkdir(folder.c_str(), 0700) != 0) {
            const std::string reason = std::strerror(errno);
            remove_tree(m_root);
            throw std::runtime_error("TestHome: cannot make " + folder.string() + ": " + reason);
        }
    }
}

TestHome::~TestHome() {
    remove_tree(m_root);
}

std::vector<std::string> TestHome::environment() const {
    std::vector<std::string> environment = current_environment();
    set_environment_variable(environment, "HOME", home().string());
    set_environment_variable(environment, "XDG_CONFIG_HOME", config().string());
    set_environment_variable(environment, "XDG_DATA_HOME", data().string());
    set_environment_variable(environment, "XDG_CACHE_HOME", cache().string());
    set_environment_variable(environment, "XDG_RUNTIME_DIR", runtime().string());
    return environment;
}

}  // namespace zelo::test
