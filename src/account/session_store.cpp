#include "account/session_store.hpp"

#include <string>
#include <utility>

#include "base/diag.hpp"

namespace zelo::account {
namespace {

void store_session(shell::CredentialStore& store, const CredentialSlot& slot, const Session& session) {
    auto entry = shell::open_credential_entry(slot.service, slot.user);
    auto written = entry.and_then([&](const shell::CredentialEntry& opened) {
        return shell::write_credential(store, opened, write_stored_session(session));
    });
    if (!written) {
        // The store's text names the failure, never the secret.
        diag_line("could not keep the session: " + shell::credential_error_text(written.error()));
    }
}

void forget_stored_session(shell::CredentialStore& store, const CredentialSlot& slot) {
    // Signing out with nothing stored is normal, and a store that fails here leaves a session that the next
    // start restores and the user can sign out of again: neither is worth a line.
    auto entry = shell::open_credential_entry(slot.service, slot.user);
    if (entry) {
        (void)shell::delete_credential(store, *entry);
    }
}

void write_through(AccountState& state, const std::optional<Session>& session) {
    if (state.credential_store == nullptr) {
        return;
    }
    if (session) {
        store_session(*state.credential_store, state.credential, *session);
    } else {
        forget_stored_session(*state.credential_store, state.credential);
    }
}

}  // namespace

void save_session(AccountState& state, std::optional<Session> session) {
    // Saves take turns through memory and the store alike: two that overlapped could otherwise leave memory
    // with one session and the store with the other.
    const std::lock_guard saving(state.session_saving);
    // Memory first: whatever the store does, this run goes on with the new value.
    state.session.set(clone_session(session));
    // The store may block on another process (keyring, D-Bus); readers take only the session's lock, which
    // is not held across it.
    write_through(state, session);
}

bool save_session_if_current(AccountState& state, const Session& expected, std::optional<Session> session) {
    const std::lock_guard saving(state.session_saving);
    const bool current = state.session.with([&](std::optional<Session>& now) {
        if (now != expected) {
            return false;
        }
        now = clone_session(session);
        return true;
    });
    if (current) {
        write_through(state, session);
    }
    return current;
}

std::optional<Session> current_session(const AccountState& state) {
    return state.session.with([](const std::optional<Session>& session) { return clone_session(session); });
}

std::optional<Session> restore_session(shell::CredentialStore& store, const CredentialSlot& slot) {
    auto entry = shell::open_credential_entry(slot.service, slot.user);
    if (!entry) {
        return std::nullopt;
    }
    auto secret = shell::read_credential(store, *entry);
    if (!secret) {
        return std::nullopt;
    }
    return read_stored_session(*secret);
}

}  // namespace zelo::account
