// The update task: 20 seconds after start, then 6 hours after every check cycle, it asks the updater for a
// newer version, announces one with a toast, downloads, verifies and installs it and restarts the program.
// Runs on its own worker thread for the life of the process; it keeps nothing between cycles.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "shell/shell.hpp"
#include "update/updater.hpp"

namespace zelo::update {

inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kCheckInterval{21600};
inline constexpr std::string_view kUpdateToastTitle = "Zelo update";

// Waits; answers whether to go on (the program's always does, a test's may stop).
using UpdateSleep = std::function<bool(std::chrono::seconds)>;
using UpdaterFactory = std::function<Expected<std::unique_ptr<Updater>, std::string>()>;

// How the program's update task waits. Registered with the shell only by test builds of the program, whose
// waits pass faster; without it the task sleeps for real.
struct UpdateClock {
    UpdateSleep sleep;
};

struct UpdateTaskSetup {
    UpdaterFactory build_updater;
    std::string running_version;  // "0.3.0"
    UpdateSleep sleep;            // unset: sleeps and goes on
};

// "Zelo {new} is ready (you have {running}). It installs in the background and reopens."
std::string update_toast_body(std::string_view new_version, std::string_view running_version);

// One cycle: build, check, announce, download and install, restart.
void run_update_cycle(shell::Shell& shell, const UpdateTaskSetup& setup);
// The first wait, then cycles each followed by the long wait, for as long as the sleep says so.
void update_loop(shell::Shell& shell, const UpdateTaskSetup& setup);

}  // namespace zelo::update
