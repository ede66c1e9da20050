#include "app/tasks.hpp"

#include "app/main_window.hpp"

namespace zelo::app {

void poll_notifications(shell::Shell&) {
    // Nothing to poll yet: the task ends at once rather than spinning.
}

void update_loop(shell::Shell&) {
    // Nothing to check yet: the task ends at once rather than spinning.
}

void route_startup_links(shell::Shell& shell, std::vector<std::string>) {
    // Until the dashboard can be opened signed in, a restored session starts on the sign-in page too.
    shell.call([&shell] { open_sign_in_window(shell); });
}

void handle_links(shell::Shell&, const std::vector<std::string>&) {
    // Links are not routed yet.
}

}  // namespace zelo::app
