// The background tasks setup starts: the notifications poller, the update task and the start-up routing of
// launch links. Each runs on its own worker thread for as long as it has work.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/tasks.hpp is private to the app layer"
#endif

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace zelo::app {

void poll_notifications(shell::Shell& shell);
void update_loop(shell::Shell& shell);
// With a restored session: opens the dashboard, then routes the links the program was started with.
void route_startup_links(shell::Shell& shell, std::vector<std::string> links);
// Routes links on the main thread (used when nobody is signed in).
void handle_links(shell::Shell& shell, const std::vector<std::string>& links);

}  // namespace zelo::app
