#include "app/tasks.hpp"

namespace zelo::app {

void poll_notifications(shell::Shell&) {
    // Nothing to poll yet: the task ends at once rather than spinning.
}

void update_loop(shell::Shell&) {
    // Nothing to check yet: the task ends at once rather than spinning.
}

}  // namespace zelo::app
