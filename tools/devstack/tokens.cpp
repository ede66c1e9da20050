/*
 * Makes random ids and JWT-shaped tokens. Random text comes from random_bytes through
 * random_base64url, or from random_uniform through random_alphanumerics. Token builders fill an
 * ordered_json, so the claims keep the order they were set in. jwt_shaped then joins the base64url
 * header, the payload and 256 random signature bytes. google_subject alone is not random: its
 * digits come from a SHA-256 of the lower-cased email.
 */
#include "devstack/tokens.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "devstack/core.hpp"

namespace zelo::devstack {
namespace {

std::string random_base64url(size_t bytes) {
    std::vector<uint8_t> buffer(bytes);
    random_bytes(buffer);
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

std::string random_alphanumerics(int count) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (int i = 0; i < count; ++i)
        text += kAlphabet[random_uniform(static_cast<uint32_t>(kAlphabet.size()))];
    return text;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// header.claims.signature, each part base64url without padding (RFC 7515 §3.1).
std::string jwt_shaped(
    const nlohmann::ordered_json& claims,
    std::string_view header_json = R"({"alg":"RS256","kid":"zelo-devstack","typ":"JWT"})") {
    // The payload is compact with no indent, and non-ASCII text stays as UTF-8. Invalid UTF-8 in a
    // claim is replaced instead of throwing.
    const std::string payload = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // 256 random bytes encode to 342 unpadded base64url characters.
    return base64url_encode(header_json) + '.' + base64url_encode(payload) + '.' + random_base64url(256);
}

}  // namespace

std::string new_uid() {
    return random_alphanumerics(28);
}

std::string new_document_id() {
    return random_alphanumerics(20);
}

std::string new_id_token(std::string_view uid, std::string_view email, std::chrono::seconds lifetime) {
    // The same `now` feeds auth_time, iat and exp, so they agree to the second.
    const std::int64_t now = unix_now();
    nlohmann::ordered_json claims;
    claims["iss"] = std::string("zelo-devstack/") + kProjectId;
    claims["aud"] = kProjectId;
    claims["auth_time"] = now;
    claims["user_id"] = uid;
    claims["sub"] = uid;
    claims["iat"] = now;
    claims["exp"] = now + lifetime.count();
    claims["email"] = email;
    claims["email_verified"] = false;
    // Two tokens issued in the same second must still differ before the signature.
    claims["jti"] = random_base64url(12);
    return jwt_shaped(claims);
}

std::string new_refresh_token() {
    // 160 random bytes give 214 characters after the prefix.
    return "AMf-vB" + random_base64url(160);
}

std::string new_custom_token(std::string_view uid) {
    const std::int64_t now = unix_now();
    nlohmann::ordered_json claims;
    claims["aud"] = kProjectId;
    claims["iat"] = now;
    // The lifetime is truncated to whole seconds.
    claims["exp"] = now + std::chrono::duration_cast<std::chrono::seconds>(kCustomTokenLifetime).count();
    claims["iss"] = "zelo-devstack";
    claims["sub"] = "zelo-devstack";
    claims["uid"] = uid;
    claims["jti"] = random_base64url(12);
    return jwt_shaped(claims);
}

std::string new_session_id() {
    return random_base64url(32);
}

std::string new_google_request_id() {
    return random_base64url(24);
}

std::string new_google_code() {
    // 52 random bytes are 70 base64url characters.
    return "4/0A" + random_base64url(52);
}

std::string new_google_access_token() {
    return "ya29.a0" + random_base64url(150);
}

std::string google_subject(std::string_view email) {
    // Derived, not drawn, so that the same account keeps its subject across restarts without being stored.
    const Sha256Digest digest = sha256("google-subject:" + ascii_lowercase_copy(email));
    std::string subject = "1";
    // The "1" plus one digit from each of digest[0] to digest[19] makes 21 characters. A byte of
    // 171 gives '1'.
    for (size_t i = 0; subject.size() < 21; ++i)
        subject += static_cast<char>('0' + digest[i] % 10);
    return subject;
}

std::string new_google_id_token(std::string_view client_id, std::string_view subject, std::string_view email,
                                std::chrono::system_clock::time_point issued_at,
                                std::chrono::seconds lifetime) {
    // Sub-second parts of issued_at are dropped.
    const std::int64_t iat =
        std::chrono::duration_cast<std::chrono::seconds>(issued_at.time_since_epoch()).count();
    nlohmann::ordered_json claims;
    claims["iss"] = "https://accounts.google.com";
    claims["azp"] = client_id;
    claims["aud"] = client_id;
    claims["sub"] = subject;
    claims["email"] = email;
    claims["email_verified"] = true;
    claims["iat"] = iat;
    claims["exp"] = iat + lifetime.count();
    // This header's kid differs from the one on the devstack's own tokens.
    return jwt_shaped(claims, R"({"alg":"RS256","kid":"devstack","typ":"JWT"})");
}

}  // namespace zelo::devstack
