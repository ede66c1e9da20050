// Reading and changing the signed-in session: memory first (the session field of AccountState), the secret
// store second. Any thread; the session lock is never held across a store call.
#pragma once

#include <optional>

#include "account/account_state.hpp"
#include "account/session.hpp"
#include "shell/credential_store.hpp"

namespace zelo::account {

// Sets the session (none signs out), then writes or deletes the stored secret. A failed write prints
// "[zelo] could not keep the session: {}"; a failed delete prints nothing.
void save_session(AccountState& state, std::optional<Session> session);

// A copy of the signed-in session, or none.
std::optional<Session> current_session(const AccountState& state);

// The session kept in the store under `slot`, or none when it cannot be read or its text is refused. Silent.
std::optional<Session> restore_session(shell::CredentialStore& store, const CredentialSlot& slot);

}  // namespace zelo::account
