#include "account/identity_client.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace zelo::account {
namespace {

using nlohmann::json;

enum class Presence { Required, Optional };

struct AnswerKey {
    std::string_view name;
    Presence presence;
};

// Keys in the order of the array form; the readers below map the texts back by position.
constexpr std::array<AnswerKey, 5> kSignInKeys = {{
    {"localId", Presence::Required},
    {"email", Presence::Optional},
    {"idToken", Presence::Required},
    {"refreshToken", Presence::Required},
    {"expiresIn", Presence::Optional},
}};
constexpr std::array<AnswerKey, 4> kRefreshKeys = {{
    {"user_id", Presence::Required},
    {"id_token", Presence::Required},
    {"refresh_token", Presence::Required},
    {"expires_in", Presence::Optional},
}};

constexpr std::uint64_t kDefaultLifetimeSecs = 3600;
// A session this close to its expiry is refreshed before its ID token is used.
constexpr std::uint64_t kFreshnessMarginSecs = 60;

template <size_t N>
using AnswerTexts = std::array<std::string, N>;

bool take_text(const json& value, std::string& field) {
    if (!value.is_string()) {
        return false;
    }
    field = value.get_ref<const json::string_t&>();
    return true;
}

// The array form reads like a record listed field by field: optional values at the end may be left off, as
// absent members may in the object form, but every value given must be a string.
template <size_t N>
std::optional<AnswerTexts<N>> texts_from_array(const json::array_t& elements,
                                               const std::array<AnswerKey, N>& keys) {
    if (elements.size() > N) {
        return std::nullopt;
    }
    AnswerTexts<N> texts;
    for (size_t i = 0; i < N; ++i) {
        if (i >= elements.size()) {
            if (keys[i].presence == Presence::Required) {
                return std::nullopt;
            }
            continue;
        }
        if (!take_text(elements[i], texts[i])) {
            return std::nullopt;
        }
    }
    return texts;
}

template <size_t N>
std::optional<AnswerTexts<N>> texts_from_object(std::string_view body, const json& object,
                                                const std::array<AnswerKey, N>& keys) {
    AnswerTexts<N> texts;
    for (size_t i = 0; i < N; ++i) {
        // The tree keeps one member per key; a known key given twice shows only in the text itself.
        if (count_top_level_keys(body, keys[i].name) > 1) {
            return std::nullopt;
        }
        const json* member = json_object_member(object, keys[i].name);
        if (member == nullptr) {
            if (keys[i].presence == Presence::Required) {
                return std::nullopt;
            }
            continue;
        }
        // Null is not a string: an optional key present with null refuses the answer.
        if (!take_text(*member, texts[i])) {
            return std::nullopt;
        }
    }
    return texts;
}

template <size_t N>
std::optional<AnswerTexts<N>> read_answer_texts(std::string_view body, const std::array<AnswerKey, N>& keys) {
    // Other keys may repeat whatever they hold, so the reader keeps the last and judges known keys itself.
    auto value = read_json(body, DuplicateKeys::KeepLast);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_object()) {
        return texts_from_object(body, *value, keys);
    }
    if (value->is_array()) {
        return texts_from_array(value->get_ref<const json::array_t&>(), keys);
    }
    return std::nullopt;
}

// The status rule shared by the identity and token calls: 399 or below is an answer to read, anything above a
// refusal whose body may name the service's code.
template <class Answer>
Expected<Answer, AuthError> read_identity_reply(Expected<HttpResponse, HttpError> sent,
                                                std::optional<Answer> (*reader)(std::string_view)) {
    if (!sent) {
        return make_unexpected(auth_error_from_network(std::move(sent.error())));
    }
    const std::string body = sent->text();
    const int status = sent->status;
    if (status <= 399) {
        auto answer = reader(body);
        if (!answer) {
            return make_unexpected(AuthError{Unreadable{}});
        }
        return std::move(*answer);
    }
    const std::string code = identity_error_code(body).value_or("HTTP " + std::to_string(status));
    return make_unexpected(
        AuthError{Rejected{identity_error_message(code), static_cast<std::uint16_t>(status)}});
}

// An unsigned decimal with at most one leading "+": no trimming, no "-", nothing above 2^64-1.
std::optional<std::uint64_t> read_lifetime(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (!is_ascii_digit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

ApiClient new_api_client(std::shared_ptr<HttpClient> client, const ServiceEndpoints& endpoints) {
    return ApiClient{endpoints.web_api_key, std::move(client), endpoints.identity_toolkit_origin,
                     endpoints.secure_token_origin};
}

std::optional<SignInResponse> read_sign_in_response(std::string_view body) {
    auto texts = read_answer_texts(body, kSignInKeys);
    if (!texts) {
        return std::nullopt;
    }
    auto& t = *texts;
    return SignInResponse{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3]),
                          std::move(t[4])};
}

std::optional<RefreshResponse> read_refresh_response(std::string_view body) {
    auto texts = read_answer_texts(body, kRefreshKeys);
    if (!texts) {
        return std::nullopt;
    }
    auto& t = *texts;
    return RefreshResponse{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3])};
}

std::uint64_t now_unix_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t expiry_from_expires_in(std::string_view expires_in, std::uint64_t now) {
    // The plain unsigned sum, wrapping past 2^64-1: an absurd lifetime then lands in the past, and the
    // session is refreshed at its next use instead of being trusted for ever.
    return now + read_lifetime(expires_in).value_or(kDefaultLifetimeSecs);
}

Expected<SignInResponse, AuthError> call_identity_api(const ApiClient& api, std::string_view method,
                                                      const nlohmann::json& body) {
    // Plain concatenation: the method name carries a ":" that must reach the service as it is.
    std::string url = api.identity_toolkit_origin + "/v1/" + std::string(method) + "?key=" + api.api_key;
    // No time limit: the client's defaults apply to the identity calls.
    auto sent = api.client->post(std::move(url)).json_body(body).send();
    return read_identity_reply(std::move(sent), &read_sign_in_response);
}

Session session_from_sign_in(SignInResponse response, std::string_view typed_email, std::uint64_t now) {
    Session session;
    session.uid = std::move(response.local_id);
    session.email = response.email.empty() ? std::string(typed_email) : std::move(response.email);
    session.id_token = std::move(response.id_token);
    session.refresh_token = std::move(response.refresh_token);
    session.expires_at = expiry_from_expires_in(response.expires_in, now);
    return session;
}

Expected<Session, AuthError> refresh_session(const ApiClient& api, const Session& session,
                                             const UnixClock& clock) {
    const std::uint64_t now = clock();
    // expires_at > now + 60, written so that no sum can wrap.
    if (session.expires_at > now && session.expires_at - now > kFreshnessMarginSecs) {
        return session;
    }
    std::string url = api.secure_token_origin + "/v1/token?key=" + api.api_key;
    const FormFields fields = {{"grant_type", "refresh_token"}, {"refresh_token", session.refresh_token}};
    auto sent = api.client->post(std::move(url)).form_body(fields).send();
    auto answer = read_identity_reply(std::move(sent), &read_refresh_response);
    if (!answer) {
        return make_unexpected(std::move(answer.error()));
    }
    Session refreshed;
    refreshed.uid = std::move(answer->user_id);
    // The token service does not speak for the email: the session keeps the one it had.
    refreshed.email = session.email;
    refreshed.id_token = std::move(answer->id_token);
    refreshed.refresh_token = std::move(answer->refresh_token);
    refreshed.expires_at = expiry_from_expires_in(answer->expires_in, clock());
    return refreshed;
}

}  // namespace zelo::account
