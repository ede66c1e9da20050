// The state file's text: what a devstack keeps across restarts (accounts with their failed sign-ins, ID
// tokens with their expiry, refresh tokens, dashboard sessions, notifications), as canonical JSON. Scripted
// replies, delays, the requests seen, custom tokens and the clock's offset are a test's business and are not
// kept. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "devstack/core.hpp"

namespace zelo::devstack {

// Bumped when the text changes shape; a file of another version is set aside, not guessed at.
inline constexpr int kStateVersion = 1;

struct SavedState {
    std::vector<AccountRecord> accounts;
    std::map<std::string, IssuedIdToken, std::less<>> id_tokens;  // expiry on the real clock, no offset
    std::map<std::string, std::string, std::less<>> refresh_tokens;
    std::map<std::string, std::string, std::less<>> sessions;
    std::map<std::string, NotificationDocuments, std::less<>> notifications;  // by uid
};

// ID tokens that have expired by the devstack's clock are left out; the others keep their expiry on the real
// clock, so a devstack started later (whose clock has no offset) ends them at the same moment.
std::string encode_state(const Data& data);

// The state, or why the text is not one (never quoting it: it holds passwords and tokens). Members this
// version does not know are ignored; a missing or mistyped one, or two accounts sharing a uid or an email,
// make the whole text unusable. "notifications" came later and may be missing (no notifications).
Expected<SavedState, std::string> decode_state(std::string_view text);

// Puts the saved accounts, tokens, sessions and notifications in place of the data's own; the rest of the
// data stays.
void restore_state(Data& data, SavedState saved);

}  // namespace zelo::devstack
