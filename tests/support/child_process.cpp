#include "support/child_process.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

ProcessError error_from_errno(std::string what, int number) {
    return ProcessError{std::move(what) + ": " + std::strerror(number)};
}

// A file descriptor closed on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolved before fork: the child may only make async-signal-safe calls, which rules out a PATH search.
std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// What the child does between fork and exec: only async-signal-safe calls, since the test process may have
// other threads whose locks the child inherits in whatever state they were.
[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, const char* folder,
                            int out_fd, int err_fd, int report_fd, pid_t parent) {
    const auto fail = [report_fd](int number) {
        [[maybe_unused]] const ssize_t written = ::write(report_fd, &number, sizeof number);
        ::_exit(127);
    };
    ::setpgid(0, 0);
    // The program must not outlive a test process that crashed before its destructors ran.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        ::sigaction(number, &default_action, nullptr);  // fails harmlessly for KILL, STOP and glibc's own
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
        fail(errno);
    if (folder != nullptr && ::chdir(folder) != 0)
        fail(errno);
    // Descriptors the test process left inheritable (sockets of a test server, an X connection) would
    // otherwise stay open in the program and keep their peers waiting.
    ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    ::execve(program, argv, envp);
    fail(errno);
    ::_exit(127);  // not reached; fail() does not return
}

// State letter and parent of a process from /proc/PID/stat; the name field may hold spaces and ')'.
bool read_stat(pid_t pid, char& state, pid_t& parent) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size())
        return false;
    state = stat[close + 2];
    const char* begin = stat.data() + close + 4;
    return std::from_chars(begin, stat.data() + stat.size(), parent).ec == std::errc();
}

}  // namespace

Environment current_environment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    return environment;
}

void set_environment_variable(Environment& environment, std::string_view name, std::string_view value) {
    unset_environment_variable(environment, name);
    environment.push_back(std::string(name) + "=" + std::string(value));
}

void unset_environment_variable(Environment& environment, std::string_view name) {
    std::erase_if(environment, [name](const std::string& entry) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
               entry[name.size()] == '=';
    });
}

Expected<ChildProcess, ProcessError> ChildProcess::start(const std::vector<std::string>& argv,
                                                         const Environment& environment,
                                                         const std::filesystem::path& working_folder) {
    if (argv.empty())
        return make_unexpected(ProcessError{"no program given"});
    const std::optional<std::string> program = find_program(argv.front());
    if (!program)
        return make_unexpected(ProcessError{argv.front() + ": not found in PATH"});

    const char* tmpdir = std::getenv("TMPDIR");
    std::string folder = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
    folder += "/zelo-child.XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr)
        return make_unexpected(error_from_errno("cannot make " + folder, errno));
    const std::filesystem::path output_folder = folder;
    const auto give_up = [&output_folder](ProcessError error) {
        std::error_code ignored;
        std::filesystem::remove_all(output_folder, ignored);
        return make_unexpected(std::move(error));
    };

    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const Fd out(::open((output_folder / "stdout").c_str(), flags, 0600));
    const Fd err(::open((output_folder / "stderr").c_str(), flags, 0600));
    if (out.get() < 0 || err.get() < 0)
        return give_up(error_from_errno("cannot create the output files in " + folder, errno));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return give_up(error_from_errno("pipe2", errno));
    Fd report_read(report[0]);
    Fd report_write(report[1]);

    // Everything the child needs is laid out before fork; after it, the child may not allocate.
    std::vector<char*> argv_pointers;
    for (const std::string& argument : argv)
        argv_pointers.push_back(const_cast<char*>(argument.c_str()));
    argv_pointers.push_back(nullptr);
    std::vector<char*> envp_pointers;
    for (const std::string& entry : environment)
        envp_pointers.push_back(const_cast<char*>(entry.c_str()));
    envp_pointers.push_back(nullptr);
    const char* folder_path = working_folder.empty() ? nullptr : working_folder.c_str();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0)
        return give_up(error_from_errno("fork", errno));
    if (pid == 0) {
        run_child(program->c_str(), argv_pointers.data(), envp_pointers.data(), folder_path, out.get(),
                  err.get(), report_write.get(), parent);
    }
    // Also set here, so that the group exists before this function returns whichever process runs first.
    ::setpgid(pid, pid);
    report_write.reset();

    // The pipe closes at exec; a number arriving first is the errno of a failed start.
    int child_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        ::waitpid(pid, nullptr, 0);
        return give_up(error_from_errno("cannot start " + *program, child_errno));
    }
    return ChildProcess(pid, output_folder);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_exit_code(std::exchange(other.m_exit_code, std::nullopt)),
      m_output_folder(std::move(other.m_output_folder)) {
    other.m_output_folder.clear();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_exit_code = std::exchange(other.m_exit_code, std::nullopt);
        m_output_folder = std::move(other.m_output_folder);
        other.m_output_folder.clear();
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    if (m_pid > 0) {
        // A descendant that made a session or group of its own escapes the group kill; while the program
        // runs, its children can still be found through it.
        std::vector<pid_t> escaped;
        if (is_running()) {
            for (const pid_t descendant : descendants(m_pid)) {
                if (::getpgid(descendant) != m_pid)
                    escaped.push_back(descendant);
            }
        }
        // The program is reaped only after this, so the group id cannot have been reused.
        ::kill(-m_pid, SIGKILL);
        for (const pid_t descendant : escaped)
            ::kill(descendant, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    if (!m_output_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_output_folder, ignored);
        m_output_folder.clear();
    }
}

// WNOWAIT leaves the ended program a zombie: its PID stays reserved until the destructor reaps it.
void ChildProcess::poll_exit() {
    if (m_pid <= 0 || m_exit_code)
        return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // Someone else in this process reaped it (e.g. a GLib child watch); the status is lost.
        if (errno == ECHILD)
            m_exit_code = -1;
        return;
    }
    if (info.si_pid == 0)
        return;
    m_exit_code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = 1ms;
    while (true) {
        poll_exit();
        if (m_exit_code || m_pid <= 0 || std::chrono::steady_clock::now() >= deadline)
            return m_exit_code;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

bool ChildProcess::is_running() {
    poll_exit();
    return m_pid > 0 && !m_exit_code;
}

bool ChildProcess::send_signal(int signal) {
    return is_running() && ::kill(m_pid, signal) == 0;
}

std::string ChildProcess::stdout_text() const {
    return read_file(stdout_path());
}

std::string ChildProcess::stderr_text() const {
    return read_file(stderr_path());
}

Expected<CommandResult, ProcessError> run_command(const std::vector<std::string>& argv,
                                                  const Environment& environment,
                                                  std::chrono::milliseconds timeout) {
    auto child = ChildProcess::start(argv, environment);
    if (!child)
        return make_unexpected(child.error());
    CommandResult result;
    result.exit_code = child->wait_for_exit(timeout);
    if (!result.exit_code) {
        // Killed before the output is read, so nothing more arrives after it.
        ::kill(-child->pid(), SIGKILL);
        child->wait_for_exit(5s);
    }
    result.stdout_text = child->stdout_text();
    result.stderr_text = child->stderr_text();
    return result;
}

std::vector<pid_t> descendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        pid_t candidate = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), candidate).ec != std::errc())
            continue;
        char state = 0;
        pid_t parent = 0;
        if (read_stat(candidate, state, parent) && state != 'Z')
            children.emplace(parent, candidate);
    }
    std::vector<pid_t> found;
    std::deque<pid_t> queue{pid};
    while (!queue.empty()) {
        const pid_t next = queue.front();
        queue.pop_front();
        const auto [begin, end] = children.equal_range(next);
        for (auto it = begin; it != end; ++it) {
            found.push_back(it->second);
            queue.push_back(it->second);
        }
    }
    return found;
}

std::string program_name(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream cmdline(folder + "/cmdline", std::ios::binary);
    std::string argv0;
    if (std::getline(cmdline, argv0, '\0') && !argv0.empty()) {
        return std::filesystem::path(argv0).filename().string();
    }
    std::ifstream comm(folder + "/comm");
    std::string name;
    return std::getline(comm, name) ? name : "?";
}

std::size_t count_descendants_running(pid_t pid, std::string_view program) {
    std::size_t count = 0;
    for (const pid_t descendant : descendants(pid)) {
        if (program_name(descendant) == program)
            ++count;
    }
    return count;
}

}  // namespace zelo::test
