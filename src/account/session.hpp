// The signed-in account (Session), the name of its secret (CredentialSlot) and the compact JSON text that
// keeps it in the secret store between runs. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelo::account {

struct Session {
    std::string uid;
    std::string email;
    std::string id_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;  // Unix seconds at which id_token stops being valid

    friend bool operator==(const Session&, const Session&) = default;
};

// The program's one entry in the secret store.
struct CredentialSlot {
    std::string service;
    std::string user;
};

inline constexpr std::string_view kCredentialService = "Zelo for Windows";
inline constexpr std::string_view kCredentialUser = "session";

// {"uid":…,"email":…,"id_token":…,"refresh_token":…,"expires_at":N}: no white space, members in this order.
std::string write_stored_session(const Session& session);

// Reads the stored text strictly: an object with each of the five keys exactly once (other members skipped),
// or an array of the five values in field order. Anything else gives nothing.
std::optional<Session> read_stored_session(std::string_view text);

std::optional<Session> clone_session(const std::optional<Session>& session);

}  // namespace zelo::account
