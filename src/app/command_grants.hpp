// The program's command grants: the shell's own commands that the sign-in page may call, with the opener's
// URL scope. Built once with the application context on the start-up thread; a plain value.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/command_grants.hpp is private to the app layer"
#endif

#include "shell/command_grants.hpp"

namespace zelo::app {

// The default permission sets of the shell core and of the deep-link, notification, opener and updater
// services, granted to local content in the window "main": 116 commands, one entry each.
shell::CommandGrants make_command_grants();

}  // namespace zelo::app
