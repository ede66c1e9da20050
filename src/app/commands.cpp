#include "app/commands.hpp"

namespace zelo::app {

bool dispatch_command(shell::Shell&, shell::CommandCall&) {
    // No page command is served yet; the shell answers every call with its not-found text.
    return false;
}

}  // namespace zelo::app
