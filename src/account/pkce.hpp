// One PKCE verifier with its challenge (RFC 7636): the Google sign-in in progress. Plain value; any thread.
#pragma once

#include <string>

namespace zelo::account {

struct PkcePair {
    std::string verifier;   // 64 characters of the unreserved set
    std::string challenge;  // base64url (no padding) of SHA-256 of the verifier: 43 characters
};

}  // namespace zelo::account
