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

// How far a later start's handover got with the running instance.
enum class Delivery {
    Answered,     // it took the handover
    Unanswered,   // the whole handover waits in its socket; it reads it once it runs again (it may be frozen)
    NotDelivered  // it could not be reached in time, or the handover could not be written
};

// The outcome of claiming: this process is the first (and holds the guard), or another instance runs and this
// start ends, its handover delivered or not.
struct AnotherInstanceRuns {
    Delivery delivery = Delivery::NotDelivered;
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
    friend class SingleInstanceClaim;  // the claim in single_instance.cpp makes the guard
    SingleInstanceGuard(int lock_fd, int listen_fd, std::string socket_path)
        : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {}

    int m_lock_fd = -1;
    int m_listen_fd = -1;
    std::string m_socket_path;
};

// Claims the instance named `identifier` for the current user, in $XDG_RUNTIME_DIR, or where that cannot be
// used (not a private folder, nothing can be made in it) in a private folder under the temporary folder.
// Every start with the same environment tries the folders in the same order, so they all meet in the same
// one. The error (no folder could be used) names each folder tried and why it failed.
Expected<ClaimOutcome, std::string> claim_single_instance(const std::string& identifier,
                                                          const Handover& handover);

// The first folder claim_single_instance tries: $XDG_RUNTIME_DIR if it is a private folder of this user, else
// the private folder under the temporary folder (made if missing).
Expected<std::string, std::string> single_instance_folder();

}  // namespace zelo::gtk
