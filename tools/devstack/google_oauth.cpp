/*
 * Implements the HTTP-free rules declared in the header: client lookup, redirect URI matching,
 * PKCE checks, sweeping expired grants and writing redirect URLs. Every function here only reads
 * its arguments except forget_expired_google_grants, which erases from three maps of the Data it
 * is given; the shown callers run it inside core.data().with.
 */
#include "devstack/google_oauth.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace zelo::devstack {
namespace {

// The RFC 3986 unreserved set, used both for PKCE text and for what redirect_with leaves
// unescaped.
bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// 1 to 65535, in decimal, without a leading zero.
bool is_port_number(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.front() == '0' ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // At most five digits, so stoul cannot overflow. "65536" passes the first test and fails here,
    // while "0" and "080" fail on the leading zero.
    return std::stoul(std::string(text)) <= 65535;
}

}  // namespace

std::optional<GoogleClientKind> google_client_kind(const GoogleClients& clients, std::string_view client_id) {
    // An empty id is refused first, so it never matches a configured id that is itself empty.
    if (client_id.empty())
        return std::nullopt;
    if (client_id == clients.desktop_client_id)
        return GoogleClientKind::Desktop;
    if (client_id == clients.installed_client_id)
        return GoogleClientKind::Installed;
    return std::nullopt;
}

std::string reverse_client_id(std::string_view client_id) {
    std::vector<std::string_view> labels = split_on(client_id, '.');
    std::reverse(labels.begin(), labels.end());
    std::string reversed;
    for (const std::string_view label : labels) {
        if (!reversed.empty())
            reversed += '.';
        reversed += label;
    }
    return reversed;
}

bool is_registered_redirect_uri(const GoogleClients& clients, GoogleClientKind kind,
                                std::string_view redirect_uri) {
    if (kind == GoogleClientKind::Installed)
        return redirect_uri == reverse_client_id(clients.installed_client_id) + ":/oauth2redirect";
    constexpr std::string_view kLoopback = "http://127.0.0.1:";
    return redirect_uri.starts_with(kLoopback) && is_port_number(redirect_uri.substr(kLoopback.size()));
}

std::optional<ChallengeMethod> read_challenge_method(std::string_view text) {
    if (text == "S256")
        return ChallengeMethod::S256;
    if (text == "plain")
        return ChallengeMethod::Plain;
    return std::nullopt;
}

bool is_pkce_text(std::string_view text) {
    return text.size() >= 43 && text.size() <= 128 && std::all_of(text.begin(), text.end(), is_unreserved);
}

bool verifier_answers(const GoogleGrant& grant, std::string_view verifier) {
    // None accepts any verifier, even an absent one read as "". S256 hashes the verifier and
    // compares the base64url text of the digest byte for byte with the stored challenge.
    switch (grant.challenge_method) {
        case ChallengeMethod::None:
            return true;
        case ChallengeMethod::Plain:
            return is_pkce_text(verifier) && verifier == grant.code_challenge;
        case ChallengeMethod::S256: {
            if (!is_pkce_text(verifier))
                return false;
            const Sha256Digest digest = sha256(verifier);
            return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                     digest.size())) == grant.code_challenge;
        }
    }
    // Reached only for an enum value outside the three cases.
    return false;
}

// One reading of the clock judges all three maps alike. An entry expiring exactly now is dropped,
// matching the >= checks in choose and redeem.
void forget_expired_google_grants(Data& data) {
    const Clock::time_point now = data.now();
    std::erase_if(data.google_requests, [now](const auto& entry) { return now >= entry.second.expires; });
    std::erase_if(data.google_codes, [now](const auto& entry) { return now >= entry.second.expires; });
    std::erase_if(data.google_id_tokens, [now](const auto& entry) { return now >= entry.second.expires; });
}

std::string redirect_with(std::string_view redirect_uri,
                          const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string location(redirect_uri);
    char separator = '?';
    for (const auto& [name, value] : pairs) {
        location += separator;
        location += name;
        location += '=';
        for (const char c : value) {
            if (is_unreserved(c) || c == ':' || c == '/') {
                location += c;
            } else {
                const auto byte = static_cast<unsigned char>(c);
                location += '%';
                location += kHex[byte >> 4];
                location += kHex[byte & 0xf];
            }
        }
        // The first pair is joined with '?' and every later one with '&'.
        separator = '&';
    }
    return location;
}

}  // namespace zelo::devstack
