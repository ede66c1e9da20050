// Runs another program for a test: own process group, captured output, bounded waits, nothing left behind.
// A ChildProcess is used from one thread; the test that starts it owns it (moving hands the process over).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace zelo::test {

struct ProcessError {
    std::string message;
};

// "NAME=value" entries, as execve takes them.
using Environment = std::vector<std::string>;

// This process's environment.
Environment current_environment();

// Replaces the entry of NAME, or appends one.
void set_environment_variable(Environment& environment, std::string_view name, std::string_view value);

// Drops every entry of NAME.
void unset_environment_variable(Environment& environment, std::string_view name);

// A started program. It runs in a process group of its own with stdin from /dev/null, stdout and stderr
// going to files in a private temp folder, signal handling reset to the defaults (a test runner may ignore
// SIGINT, and the program must not inherit that), and no descriptor of the test process except 0-2.
// It is killed with SIGKILL if the thread that started it ends, so a test that crashes outright does not
// leave it running: start it from the test's own thread, not from a short-lived worker.
//
// The destructor kills the whole process group (and any descendant that left the group while the program
// was still running) and reaps the program: a failed test never leaves a web engine process behind.
class ChildProcess {
  public:
    // ARGV[0] without a '/' is looked up in this process's PATH. WORKING_FOLDER empty keeps the current one.
    static Expected<ChildProcess, ProcessError> start(const std::vector<std::string>& argv,
                                                      const Environment& environment,
                                                      const std::filesystem::path& working_folder = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Also the process group id. The ended program is only reaped by the destructor, so its PID and group
    // id are never reused by another process while this object exists.
    pid_t pid() const { return m_pid; }

    // The exit code once the program has ended, or 128 + N when signal N ended it (as shells report it);
    // nullopt when it still runs after TIMEOUT.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    bool is_running();

    // Sends SIGNAL to the program itself (not its group); false when it has ended already.
    bool send_signal(int signal);

    // Everything written so far.
    std::string stdout_text() const;
    std::string stderr_text() const;
    std::filesystem::path stdout_path() const { return m_output_folder / "stdout"; }
    std::filesystem::path stderr_path() const { return m_output_folder / "stderr"; }

  private:
    ChildProcess(pid_t pid, std::filesystem::path output_folder)
        : m_pid(pid), m_output_folder(std::move(output_folder)) {}
    void poll_exit();
    void release();

    pid_t m_pid = -1;
    std::optional<int> m_exit_code;
    std::filesystem::path m_output_folder;
};

struct CommandResult {
    std::optional<int> exit_code;  // as ChildProcess::wait_for_exit; nullopt when it outlived the timeout
    std::string stdout_text;
    std::string stderr_text;
};

// Runs a program to its end, or kills its group after TIMEOUT; output as far as it got.
Expected<CommandResult, ProcessError> run_command(const std::vector<std::string>& argv,
                                                  const Environment& environment,
                                                  std::chrono::milliseconds timeout);

// Every live descendant of PID (children, their children, ...), PID itself not included; read from /proc.
// A process whose parent ended was handed to another reaper and is no longer found here.
std::vector<pid_t> descendants(pid_t pid);

// The file name of PID's argv[0], which /proc's comm would cut at 15 bytes ("WebKitWebProces"); the comm when
// the command line is empty (a kernel thread, a zombie), "?" when the process is gone.
std::string program_name(pid_t pid);

// How many descendants of PID run the program named PROGRAM (see program_name).
std::size_t count_descendants_running(pid_t pid, std::string_view program);

}  // namespace zelo::test
