// Reading and changing the signed-in session: memory first (the session field of AccountState), the secret
// store second. Any thread. Saves take turns (AccountState::session_saving), so that memory and the store end
// with the same session; the session's own lock is never held across a store call, so reading is never held
// up by the store.
#pragma once

#include <optional>

#include "account/account_state.hpp"
#include "account/session.hpp"
#include "shell/credential_store.hpp"

namespace zelo::account {

// Sets the session (none signs out), then writes or deletes the stored secret. A failed write prints
// "[zelo] could not keep the session: {}"; a failed delete prints nothing.
void save_session(AccountState& state, std::optional<Session> session);

// save_session, but only while `expected` is still the current session; false, with nothing changed, when it
// is not. What a task worked out from a session it read earlier (a refresh, or forgetting one that cannot be
// refreshed) must not undo a sign-out or replace a sign-in that landed meanwhile.
bool save_session_if_current(AccountState& state, const Session& expected, std::optional<Session> session);

// A copy of the signed-in session, or none.
std::optional<Session> current_session(const AccountState& state);

// The session kept in the store under `slot`, or none when it cannot be read or its text is refused. Silent.
std::optional<Session> restore_session(shell::CredentialStore& store, const CredentialSlot& slot);

}  // namespace zelo::account
