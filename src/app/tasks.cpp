/*
 * Starts the two background tasks, each from a setup built out of the shell's shared state and
 * fixed product values.
 */
#include "app/tasks.hpp"

#include "app/app_state.hpp"
#include "app/deployment.hpp"
#include "app/product.hpp"
#include "app/tray.hpp"
#include "notify/poller.hpp"
#include "update/update_task.hpp"

namespace zelo::app {

void poll_notifications(shell::Shell& shell) {
    auto& state = app_state(shell);
    const notify::PollerSetup setup{
        state,
        state.notifications,
        state.current_page,
        notify::DatabaseEndpoint{std::string(deployment::kDatabaseOrigin),
                                 std::string(deployment::kDatabaseProject)},
        kUnreadTray,
        std::string(kMainWindowLabel),
        account::now_unix_secs,
        {},
    };
    notify::poll_notifications(shell, setup);
}

void update_loop(shell::Shell& shell) {
    update::UpdateTaskSetup setup;
    // The lambda keeps a reference to shell, so the shell must outlive the update task.
    setup.build_updater = [&shell] { return update::build_updater(update::new_updater_builder(shell)); };
    setup.running_version = std::string(kVersion);
    // The clock exists only when start_app registered one from update_sleep; otherwise setup.sleep
    // keeps its default.
    if (auto clock = shell.states().find<update::UpdateClock>()) {
        setup.sleep = clock->sleep;
    }
    update::update_loop(shell, setup);
}

}  // namespace zelo::app
