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

// The id under which Google's stand-in keeps an authorization request while its account chooser is shown.
std::string new_google_request_id();
// An authorization code in Google's look: "4/0A" and 70 base64url characters.
std::string new_google_code();
// An opaque access token in Google's look ("ya29." and base64url).
std::string new_google_access_token();
// The subject Google gives an account: 21 digits, always the same for the same (lower-cased) email.
std::string google_subject(std::string_view email);
// A JWT-shaped Google ID token for `client_id`, issued at `issued_at` and good for `lifetime`.
std::string new_google_id_token(std::string_view client_id, std::string_view subject, std::string_view email,
                                std::chrono::system_clock::time_point issued_at,
                                std::chrono::seconds lifetime);

}  // namespace zelo::devstack
