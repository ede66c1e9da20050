#include "notify/notifications_query.hpp"

#include "base/form_urlencoded.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url_percent.hpp"

namespace zelo::notify {
namespace {

using nlohmann::json;

std::string refusal_message(int status, std::string_view body) {
    const std::string fallback = "Firestore HTTP " + std::to_string(status);
    auto parsed = read_json(body, DuplicateKeys::KeepLast);
    if (!parsed) {
        return fallback;
    }
    // A streamed answer reports its failure as an array element carrying "error".
    const json* taken = &*parsed;
    if (parsed->is_array()) {
        taken = nullptr;
        for (const auto& element : *parsed) {
            if (json_object_member(element, "error") != nullptr) {
                taken = &element;
                break;
            }
        }
    }
    if (taken == nullptr) {
        return fallback;
    }
    const json* error = json_object_member(*taken, "error");
    if (auto message = error != nullptr ? json_string(*error, "message") : std::nullopt) {
        return std::string(*message);
    }
    return fallback;
}

}  // namespace

std::string documents_root(const DatabaseEndpoint& database) {
    return database.origin + "/v1/projects/" + database.project + "/databases/(default)/documents";
}

std::string notifications_query_url(const DatabaseEndpoint& database, std::string_view uid) {
    return documents_root(database) + "/notifications/" + percent_encode(uid, PercentEncodeSet::Component) +
           ":runQuery";
}

json notifications_query_body() {
    return json{
        {"structuredQuery",
         {{"from", json::array({{{"collectionId", "items"}}})},
          {"orderBy", json::array({{{"field", {{"fieldPath", "createdAt"}}}, {"direction", "DESCENDING"}}})},
          {"limit", kNotificationsPerPass}}}};
}

Expected<std::vector<json>, account::AuthError> read_query_answer(int status, std::string_view body) {
    if (status > 399) {
        return make_unexpected(account::AuthError{
            account::Rejected{refusal_message(status, body), static_cast<std::uint16_t>(status)}});
    }
    std::vector<json> documents;
    auto parsed = read_json(body, DuplicateKeys::KeepLast);
    if (!parsed || !parsed->is_array()) {
        return documents;
    }
    for (auto& row : *parsed) {
        if (auto found = row.is_object() ? row.find("document") : row.end(); found != row.end()) {
            documents.push_back(std::move(*found));
        }
    }
    return documents;
}

std::optional<std::string> agent_on_screen(const std::optional<Url>& url) {
    if (!url) {
        return std::nullopt;
    }
    std::string_view rest = url->query().value_or(std::string_view());
    std::optional<std::string> session;
    while (auto pair = next_query_pair(rest)) {
        if (pair->first == "session") {
            session = std::move(pair->second);
            break;
        }
    }
    if (!session) {
        return std::nullopt;
    }
    const auto pieces = split_on(*session, ':');
    if (pieces.size() < 2 || pieces.front() != "agent") {
        return std::nullopt;
    }
    // In a longer value the last piece is not part of the agent's id.
    std::string agent;
    const std::size_t last = pieces.size() == 2 ? 2 : pieces.size() - 1;
    for (std::size_t i = 1; i < last; ++i) {
        if (i > 1) {
            agent += ':';
        }
        agent += pieces[i];
    }
    if (agent.empty()) {
        return std::nullopt;
    }
    return agent;
}

}  // namespace zelo::notify
