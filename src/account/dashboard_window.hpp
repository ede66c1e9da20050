// DashboardWindow: the main window as single sign-on drives it. The program (app/) implements it and
// registers it with the shell at setup, so that account code never reaches the program's windows itself. Main
// thread only; owned by the shell's state registry.
#pragma once

#include <memory>
#include <string>

#include "base/expected.hpp"
#include "shell/shell.hpp"

namespace zelo::account {

class DashboardWindow {
  public:
    virtual ~DashboardWindow() = default;

    // The sign-in page in a new main window, shown; the window reports its own failures.
    virtual void open_sign_in_window(shell::Shell& shell) = 0;

    // Builds the main window on `url` when there is none, navigates it there (also right after building it),
    // then brings it forward. The error is the shell's text; nothing is shown then.
    virtual Expected<void, std::string> show_dashboard_at(shell::Shell& shell, const std::string& url) = 0;
};

// Registers the window with the shell; a second registration leaves the first in place.
void register_dashboard_window(shell::Shell& shell, std::shared_ptr<DashboardWindow> window);

// The registered window; a programming error that stops the caller when there is none.
DashboardWindow& dashboard_window(shell::Shell& shell);

}  // namespace zelo::account
