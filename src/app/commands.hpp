// The program's page commands: the one handler the shell hands every page call for a plain command name.
// Main thread (the shell calls it once per page call); the sign-in command's body then runs as a task.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/commands.hpp is private to the app layer"
#endif

#include <string_view>

#include "shell/command.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

// The six commands, compared byte for byte: no aliases, prefixes or case folding.
inline constexpr std::string_view kSignOutCommand = "sign_out";
inline constexpr std::string_view kSessionEmailCommand = "session_email";
inline constexpr std::string_view kOpenInBrowserCommand = "open_in_browser";
inline constexpr std::string_view kGoogleAvailableCommand = "google_available";
inline constexpr std::string_view kStartGoogleSignInCommand = "start_google_sign_in";
inline constexpr std::string_view kSignInWithPasswordCommand = "sign_in_with_password";

// The task a password sign-in runs in.
inline constexpr std::string_view kSignInTaskName = "zelo-sign-in";
// open_in_browser's answer for a URL whose scheme the system may not be asked to open.
inline constexpr std::string_view kOnlyWebLinksText = "Only web, email, phone and Zelo links can be opened.";

// True when the call was one of the program's commands: it has then been answered, or moved into a task
// that answers it. False leaves the call untouched, and the shell rejects it as not found.
bool dispatch_command(shell::Shell& shell, shell::CommandCall& call);

}  // namespace zelo::app
