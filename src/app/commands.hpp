// The program's page commands. Main thread (called by the shell for each page call).
#pragma once

#include "shell/command.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

// True when the call was one of the program's commands (answered, or handed to a task).
bool dispatch_command(shell::Shell& shell, shell::CommandCall& call);

}  // namespace zelo::app
