// Installing an update and restarting the program. On Linux the update package is the program's new
// executable; the restart replaces the process image, so the new program keeps the process id its starter
// waits on.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_replace.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

#include <linux/close_range.h>

extern char** environ;

namespace zelo::gtk {

Expected<void, shell::ShellError> GtkShell::install_update(const std::filesystem::path& package,
                                                           std::string_view) {
    // The install mode is the Windows installer's; here the package is the executable itself.
    if (!m_executable) {
        return make_unexpected(m_executable.error());
    }
    const auto& program = *m_executable;
    // The new file gets the old one's permission bits, so that whoever could run the program still can.
    auto mode = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec;
    if (struct stat status{}; ::stat(program.c_str(), &status) == 0) {
        mode =
            static_cast<std::filesystem::perms>(status.st_mode & 0777) | std::filesystem::perms::owner_exec;
    }
    if (auto moved = move_file_over(package, program, mode); !moved) {
        return make_unexpected(shell::ShellError{moved.error()});
    }
    return {};
}

void GtkShell::restart_app() {
    post([this] {
        if (m_exit_requested) {
            return;
        }
        m_restart_requested = true;
        gtk_main_quit();
    });
    if (is_main_thread()) {
        return;  // the loop ends once this callback returns
    }
    // The process image is about to be replaced; this thread has nothing left to do.
    for (;;) {
        ::pause();
    }
}

namespace {

// The engine's helper processes (web content, network) are this process's children. Left to notice the exec
// on their own, they would end as zombies of the new program, which knows nothing of them: they are ended and
// reaped first. Other children, such as a browser the program opened, are left alone.
void end_engine_processes() {
    std::vector<pid_t> helpers;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses, so it ends at the last ')'.
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && std::string_view(stat).substr(open + 1).starts_with("WebKit")) {
            helpers.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    for (pid_t helper : helpers) {
        ::kill(helper, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (pid_t helper : helpers) {
        while (::waitpid(helper, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(helper, SIGKILL);
                ::waitpid(helper, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace

std::string restart_in_place(const std::filesystem::path& program) {
    end_engine_processes();

    // Descriptors left open would keep this program's windows (its display connection), sockets and locks
    // alive in the new one: none survives the exec.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    // The startup token of this run was for this run's windows.
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("XDG_ACTIVATION_TOKEN=") || text.starts_with("DESKTOP_STARTUP_ID=")) {
            continue;
        }
        environment.push_back(*entry);
    }
    environment.push_back(nullptr);

    std::string path = program.string();
    char* arguments[] = {path.data(), nullptr};
    ::execve(path.c_str(), arguments, environment.data());
    return "cannot start " + path + ": " + std::strerror(errno);
}

}  // namespace zelo::gtk
