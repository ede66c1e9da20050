// The setup routine: runs once on the main thread when the shell's loop starts, before any window opens. It
// restores the session and the last page, registers AppState, the URL schemes, the link listener and the
// tray, starts the background tasks, and opens the dashboard or the sign-in window.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/setup.hpp is private to the app layer"
#endif

#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

inline constexpr std::string_view kNoUpdateVariable = "ZELO_NO_UPDATE";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Fails only when the tray cannot be made.
Expected<void, std::string> setup_app(shell::Shell& shell);

}  // namespace zelo::app
