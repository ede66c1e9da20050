// AppState: the program's one piece of shared mutable state, registered once with the shell by the setup
// routine and reached from any thread. Three fields never change after registration; each of the five others
// sits behind its own lock, and no code holds two of those locks at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/pkce.hpp"
#include "account/session.hpp"
#include "base/guarded.hpp"
#include "base/url.hpp"
#include "net/http_client.hpp"
#include "notify/notification_state.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

struct AppState {
    // Fixed at registration.
    std::filesystem::path settings_path;
    std::shared_ptr<HttpClient> client;
    account::CredentialSlot credential;
    // The secret store behind `credential`: the shell's.
    shell::CredentialStore* credential_store = nullptr;

    // Changed only by save_session.
    Guarded<std::optional<account::Session>> session;
    Guarded<std::optional<account::PkcePair>> pending_google_sign_in;
    // The last dashboard page, without the sign-on token.
    Guarded<std::optional<std::string>> last_page;
    Guarded<notify::NotificationState> notifications;
    // The latest recorded navigation of any web view, exactly as navigated.
    Guarded<std::optional<Url>> current_page;
};

// Registers the state with the shell; a second registration leaves the first state in place.
void register_app_state(shell::Shell& shell, std::shared_ptr<AppState> state);

// The registered state; stops the process with a programming-error message naming the type when there is
// none.
AppState& app_state(shell::Shell& shell);

// The registered state, or null before setup registered it.
AppState* lookup_managed_state(shell::Shell& shell);

}  // namespace zelo::app
