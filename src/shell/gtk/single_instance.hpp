// One running instance per user: a lock file claimed by the first start and a Unix socket through which later
// starts hand over their arguments. Created on the main thread during start-up; lives until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.hpp"

namespace zelo::gtk {

struct Handover {
    std::vector<std::string> args;  // the later start's argument list, program path first
    std::string working_folder;
    std::string activation_token;  // the desktop's startup notification id of the later start, if any
};

class SingleInstanceGuard;

// The outcome of claiming: this process is the first (and holds the guard), or another instance runs and has
// been handed `args` (or could not be reached, which ends the later start all the same).
struct AnotherInstanceRuns {
    bool handed_over = false;
};
using ClaimOutcome = std::variant<std::unique_ptr<SingleInstanceGuard>, AnotherInstanceRuns>;

class SingleInstanceGuard {
  public:
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // Starts the thread that accepts handovers; each is passed to on_handover on that thread.
    void start_accepting(std::function<void(Handover)> on_handover);
    // Removes the socket; the lock goes with the process.
    void release();

    const std::string& socket_path() const { return m_socket_path; }

  private:
    friend Expected<ClaimOutcome, std::string> claim_single_instance(const std::string&, const Handover&);
    SingleInstanceGuard(int lock_fd, int listen_fd, std::string socket_path)
        : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {}

    int m_lock_fd = -1;
    int m_listen_fd = -1;
    std::string m_socket_path;
};

// Claims the instance named `identifier` for the current user. The folder is $XDG_RUNTIME_DIR, else a private
// folder under the temporary folder. Errors (no usable folder) are returned; the caller then runs unguarded.
Expected<ClaimOutcome, std::string> claim_single_instance(const std::string& identifier,
                                                          const Handover& handover);

// The folder that holds the lock and the socket.
Expected<std::string, std::string> single_instance_folder();

}  // namespace zelo::gtk
