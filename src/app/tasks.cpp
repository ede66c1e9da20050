#include "app/tasks.hpp"

#include "app/app_state.hpp"
#include "app/deployment.hpp"
#include "app/product.hpp"
#include "app/tray.hpp"
#include "notify/poller.hpp"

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

void update_loop(shell::Shell&) {
    // Nothing to check yet: the task ends at once rather than spinning.
}

}  // namespace zelo::app
