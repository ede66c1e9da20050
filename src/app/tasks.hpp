// The background tasks setup starts for the life of the process: the notifications poller and the update
// task. Each runs on its own worker thread for as long as it has work.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/tasks.hpp is private to the app layer"
#endif

#include "shell/shell.hpp"

namespace zelo::app {

void poll_notifications(shell::Shell& shell);
void update_loop(shell::Shell& shell);

}  // namespace zelo::app
