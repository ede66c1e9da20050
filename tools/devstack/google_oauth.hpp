// The rules of Google's stand-in that need no HTTP: which client an id names, the redirect URIs each client
// has registered, PKCE (RFC 7636) and how the answer's query is written. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devstack/core.hpp"
#include "devstack/devstack.hpp"

namespace zelo::devstack {

enum class GoogleClientKind { Desktop, Installed };

// The kind of the client `client_id` names, or nullopt for an id Google's stand-in does not know.
std::optional<GoogleClientKind> google_client_kind(const GoogleClients& clients, std::string_view client_id);

// The client id's dot-separated labels in reverse order: "123-abc.apps.googleusercontent.com" gives
// "com.googleusercontent.apps.123-abc", the URL scheme Google registers for an installed-app client.
std::string reverse_client_id(std::string_view client_id);

// Exactly the registered form, as Google compares it: "http://127.0.0.1:PORT" with PORT from 1 to 65535 in
// decimal without leading zeros for the desktop client, "{reverse client id}:/oauth2redirect" for the
// installed-app client.
bool is_registered_redirect_uri(const GoogleClients& clients, GoogleClientKind kind,
                                std::string_view redirect_uri);

// "S256" or "plain" (case matters, RFC 7636 §4.3); nullopt for any other.
std::optional<ChallengeMethod> read_challenge_method(std::string_view text);

// 43 to 128 characters from A-Z a-z 0-9 "-._~", the form of both a verifier and a challenge (RFC 7636 §4.1).
bool is_pkce_text(std::string_view text);

// True when the grant asked for no challenge, or `verifier` is well formed and its transform under the
// grant's method is the grant's challenge (RFC 7636 §4.6).
bool verifier_answers(const GoogleGrant& grant, std::string_view verifier);

// Drops the requests, codes and ID tokens of Google's stand-in whose time is up, so that none pile up.
void forget_expired_google_grants(Data& data);

// `redirect_uri` followed by "?" and the pairs, their values percent-encoded where a query needs it (space as
// "%20"; letters, digits, "-._~" and ":/" stay), as Google writes its redirects.
std::string redirect_with(std::string_view redirect_uri,
                          const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace zelo::devstack
