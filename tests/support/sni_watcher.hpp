// The tray's registry where a desktop has no XEmbed tray (Wayland): status-notifier-watcher owning
// org.kde.StatusNotifierWatcher on the test session's bus, and what it holds. Used from the test's thread;
// owned by the test that starts it (moving hands it over); the name is given up when the watcher is stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "support/child_process.hpp"

namespace zelo::test {

struct SniWatcherError {
    std::string message;
};

// One entry of the watcher's RegisteredStatusNotifierItems, and who owns its bus name.
struct RegisteredItem {
    std::string entry;               // as the watcher lists it: "BUS-NAME" or "BUS-NAME/OBJECT-PATH"
    std::optional<pid_t> owner_pid;  // the process on the bus behind BUS-NAME; nullopt once it is gone
};

class SniWatcher {
  public:
    // Starts the watcher on $DBUS_SESSION_BUS_ADDRESS and waits up to TIMEOUT until it owns the watcher's
    // name. Fails when another process owns the name already: its items would not be this watcher's.
    static Expected<SniWatcher, SniWatcherError> start(std::chrono::milliseconds timeout);

    SniWatcher(SniWatcher&& other) noexcept;
    SniWatcher& operator=(SniWatcher&& other) noexcept;
    SniWatcher(const SniWatcher&) = delete;
    SniWatcher& operator=(const SniWatcher&) = delete;
    ~SniWatcher();

    // The watcher's RegisteredStatusNotifierItems property, read over D-Bus now.
    Expected<std::vector<RegisteredItem>, SniWatcherError> registered_items();

    // What the watcher wrote, for failure reports.
    std::string log_text() const;

  private:
    struct State;
    explicit SniWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace zelo::test
