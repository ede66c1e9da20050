// AccountState: the part of the program's shared state that the account operations read and change. The
// program's AppState is one (app/ builds and registers it); account code reaches it through the shell and
// never sees the rest. Any thread: three fields never change after registration, each of the three others
// sits behind its own lock, and no code holds two of those locks at once. Saves of the session also take
// session_saving, always before the session's own lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/pkce.hpp"
#include "account/session.hpp"
#include "base/guarded.hpp"
#include "net/http_client.hpp"
#include "shell/credential_store.hpp"
#include "shell/shell.hpp"

namespace zelo::account {

struct AccountState {
    // Fixed at registration.
    std::shared_ptr<HttpClient> client;
    CredentialSlot credential;
    // The secret store behind `credential`: the shell's.
    shell::CredentialStore* credential_store = nullptr;

    // Changed only by save_session and save_session_if_current.
    Guarded<std::optional<Session>> session;
    // Held by each save from its change in memory to the end of its store call, so that saves take turns and
    // the store ends with the session that memory holds. Reading the session does not take it.
    std::mutex session_saving;
    Guarded<std::optional<PkcePair>> pending_google_sign_in;
    // The last dashboard page, without the sign-on token: the program's navigation keeps it, single sign-on
    // opens it.
    Guarded<std::optional<std::string>> last_page;
};

// Registers the state with the shell; a second registration leaves the first state in place.
void register_account_state(shell::Shell& shell, std::shared_ptr<AccountState> state);

// The registered state; a programming error that stops the caller when there is none (the program on the
// main thread, the task elsewhere).
AccountState& account_state(shell::Shell& shell);

}  // namespace zelo::account
