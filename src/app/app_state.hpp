// AppState: the program's one piece of shared mutable state, registered once with the shell by the setup
// routine and reached from any thread. Its account part (account::AccountState: client, secret-store slot,
// session, pending Google sign-in, last page) is what the account operations reach; the rest is the
// program's own. Four fields never change after registration; each of the six others sits behind its own
// lock, and no code holds two of those locks at once.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/app_state.hpp is private to the app layer"
#endif

#include <filesystem>
#include <memory>
#include <optional>

#include "account/account_state.hpp"
#include "base/guarded.hpp"
#include "base/url.hpp"
#include "notify/notification_state.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

// What the latest recorded navigation replaced, so that one that turns into a download, and so never shows a
// page, can be taken back.
struct ReplacedPages {
    Url navigated;
    std::optional<Url> current_page;
    // Set when the navigation became the last page: the last page before it.
    std::optional<std::optional<std::string>> last_page;
};

struct AppState : account::AccountState {
    // Fixed at registration.
    std::filesystem::path settings_path;

    Guarded<notify::NotificationState> notifications;
    // The latest recorded navigation of any web view, exactly as navigated.
    Guarded<std::optional<Url>> current_page;
    Guarded<std::optional<ReplacedPages>> replaced_pages;
};

// Registers the state with the shell, also as the account operations' AccountState; a second registration
// leaves the first state in place.
void register_app_state(shell::Shell& shell, std::shared_ptr<AppState> state);

// The registered state; stops the process with a programming-error message naming the type when there is
// none.
AppState& app_state(shell::Shell& shell);

// The registered state, or null before setup registered it.
AppState* lookup_managed_state(shell::Shell& shell);

}  // namespace zelo::app
