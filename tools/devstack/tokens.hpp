// Fresh random identifiers and tokens in the real services' shapes. The devstack recognises its tokens by
// looking them up, never by their content, so the signatures are random bytes of the real size.
// Pure functions over the system CSPRNG; usable from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelo::devstack {

// 28 letters and digits, like the identity service's user ids.
std::string new_uid();
// 20 letters and digits, like the ids the document database gives new documents.
std::string new_document_id();
// A JWT-shaped ID token: RS256 header, the usual claims (user_id, email, iat, exp...), 256-byte signature.
std::string new_id_token(std::string_view uid, std::string_view email, std::chrono::seconds lifetime);
// An opaque refresh token of the real length.
std::string new_refresh_token();
// A JWT-shaped custom token for `uid`, as the minting function returns it.
std::string new_custom_token(std::string_view uid);
// The value of the dashboard's session cookie.
std::string new_session_id();

}  // namespace zelo::devstack
