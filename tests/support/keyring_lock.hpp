// The test session's login keyring (gnome-keyring, tests/gui/session.sh) locked for a test, as a user's
// desktop has it before the keyring is unlocked at login or after a screen lock; and the desktop's password
// prompter, so that a program that asks for an unlock is seen doing so. Used from the test's thread; owned by
// the test.
#pragma once

#include <string>
#include <vector>

#include "base/expected.hpp"
#include "support/child_process.hpp"
#include "support/x11_probe.hpp"

namespace zelo::test {

struct KeyringError {
    std::string message;
};

// Whether the session's default keyring is locked now.
Expected<bool, KeyringError> default_keyring_locked();

// Locks the default keyring when made; unlocks it again when destroyed, also when the test failed, so the
// tests after it find the keyring as the session left it. Locking never prompts. Unlocking uses the
// password the session made the keyring with ($ZELO_TEST_KEYRING_PASSWORD) through gnome-keyring's own
// interface: the Secret Service offers no unlock without a prompt.
class LockedKeyring {
  public:
    static Expected<LockedKeyring, KeyringError> lock();

    LockedKeyring(LockedKeyring&& other) noexcept;
    LockedKeyring& operator=(LockedKeyring&&) = delete;
    LockedKeyring(const LockedKeyring&) = delete;
    LockedKeyring& operator=(const LockedKeyring&) = delete;
    // Unlocks unless unlock() did; a failure is written to standard error.
    ~LockedKeyring();

    // Unlocks now, and reports whether the keyring is unlocked afterwards.
    Expected<void, KeyringError> unlock();

  private:
    explicit LockedKeyring(std::string collection) : m_collection(std::move(collection)) {}
    std::string m_collection;  // the object path; empty once unlocked
};

// gcr's system prompter on the session bus, as a desktop shell provides one: once it runs, a prompt the
// keyring raises is a window ("Unlock Login Keyring") that waits for an answer. Returns once it owns its
// bus name. Ending the process dismisses any prompt it shows.
Expected<ChildProcess, KeyringError> start_system_prompter(const Environment& environment);

// The titles of the windows PROMPTER shows now, e.g. "Unlock Login Keyring"; empty while it shows none.
std::vector<std::string> prompts_shown(X11Probe& probe, const ChildProcess& prompter);

}  // namespace zelo::test
