#include "app/tasks.hpp"

#include <optional>

#include "account/auth_error.hpp"
#include "account/single_sign_on.hpp"
#include "app/main_window.hpp"
#include "base/diag.hpp"

namespace zelo::app {

void poll_notifications(shell::Shell&) {
    // Nothing to poll yet: the task ends at once rather than spinning.
}

void update_loop(shell::Shell&) {
    // Nothing to check yet: the task ends at once rather than spinning.
}

void route_startup_links(shell::Shell& shell, std::vector<std::string>) {
    // The launch links themselves are not routed yet: the dashboard opens at the last or default page.
    auto opened = account::open_dashboard(shell, std::nullopt);
    if (opened) {
        return;
    }
    diag_line("could not open the dashboard: " + opened.error());
    // A refresh failure has already put the sign-in page in "main" and says nothing more; any other failure
    // leaves the program without a window, so the user gets the sign-in page with the reason on it. One hop,
    // so that no other task can make "main" between the look and the opening.
    const bool opened_sign_in = shell.call([&shell] {
        if (main_window(shell)) {
            return false;
        }
        open_sign_in_window(shell);
        return true;
    });
    if (!opened_sign_in) {
        return;
    }
    (void)account::emit_sign_in_error(shell, opened.error());
}

void handle_links(shell::Shell&, const std::vector<std::string>&) {
    // Links are not routed yet.
}

}  // namespace zelo::app
