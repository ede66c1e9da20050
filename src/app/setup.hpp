// The setup routine: runs once on the main thread when the shell's loop starts, before any window opens.
#pragma once

#include <string>

#include "base/expected.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

Expected<void, std::string> setup_app(shell::Shell& shell);

}  // namespace zelo::app
