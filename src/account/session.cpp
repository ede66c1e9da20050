#include "account/session.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <utility>

#include "base/json.hpp"

namespace zelo::account {
namespace {

using nlohmann::json;

// The stored keys in field order: the writer's member order and the array form's element order.
constexpr std::array<std::string_view, 5> kKeys = {"uid", "email", "id_token", "refresh_token", "expires_at"};
constexpr size_t kExpiresAt = 4;

void append_member(std::string& out, std::string_view key, std::string_view value) {
    write_json_string(out, key);
    out.push_back(':');
    write_json_string(out, value);
    out.push_back(',');
}

// Only the first four fields are texts; the pointers follow kKeys.
std::array<std::string*, 4> text_fields(Session& session) {
    return {&session.uid, &session.email, &session.id_token, &session.refresh_token};
}

bool take_text(const json& value, std::string& field) {
    if (!value.is_string()) {
        return false;
    }
    field = value.get_ref<const json::string_t&>();
    return true;
}

// json_u64 refuses signs (even "-0"), fractions, exponents, quoted numbers and values above 2^64-1.
bool take_expiry(const json& value, std::uint64_t& field) {
    const auto number = json_u64(value);
    if (!number) {
        return false;
    }
    field = *number;
    return true;
}

std::optional<Session> session_from_array(const json::array_t& elements) {
    if (elements.size() != kKeys.size()) {
        return std::nullopt;
    }
    Session session;
    const auto texts = text_fields(session);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!take_text(elements[i], *texts[i])) {
            return std::nullopt;
        }
    }
    if (!take_expiry(elements[kExpiresAt], session.expires_at)) {
        return std::nullopt;
    }
    return session;
}

std::optional<Session> session_from_object(std::string_view text, const json& object) {
    std::array<const json*, 5> values{};
    for (size_t k = 0; k < kKeys.size(); ++k) {
        values[k] = json_object_member(object, kKeys[k]);
        // Other keys may repeat (they are skipped whatever they hold); a stored key given twice refuses the
        // text.
        if (values[k] == nullptr || count_top_level_keys(text, kKeys[k]) != 1) {
            return std::nullopt;
        }
    }
    Session session;
    const auto texts = text_fields(session);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!take_text(*values[i], *texts[i])) {
            return std::nullopt;
        }
    }
    if (!take_expiry(*values[kExpiresAt], session.expires_at)) {
        return std::nullopt;
    }
    return session;
}

}  // namespace

std::string write_stored_session(const Session& session) {
    std::string out = "{";
    append_member(out, kKeys[0], session.uid);
    append_member(out, kKeys[1], session.email);
    append_member(out, kKeys[2], session.id_token);
    append_member(out, kKeys[3], session.refresh_token);
    write_json_string(out, kKeys[kExpiresAt]);
    out.push_back(':');
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, session.expires_at);
    out.append(digits, written.ptr);
    out.push_back('}');
    return out;
}

std::optional<Session> read_stored_session(std::string_view text) {
    // Repeated keys are judged in session_from_object; the tree itself only has to keep one of them.
    auto value = read_json(text, DuplicateKeys::KeepLast);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_array()) {
        return session_from_array(value->get_ref<const json::array_t&>());
    }
    if (value->is_object()) {
        return session_from_object(text, *value);
    }
    return std::nullopt;
}

std::optional<Session> clone_session(const std::optional<Session>& session) {
    return session;
}

}  // namespace zelo::account
