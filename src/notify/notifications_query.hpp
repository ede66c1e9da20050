// The document-database query that fetches a user's newest notifications, and the reading of its answer.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/auth_error.hpp"
#include "base/expected.hpp"
#include "base/url.hpp"

namespace zelo::notify {

// Where the document database is: its origin (no trailing "/") and the service's project.
struct DatabaseEndpoint {
    std::string origin;
    std::string project;
};

// Rows asked for per pass, and the whole request's time limit.
inline constexpr std::size_t kNotificationsPerPass = 30;
inline constexpr long kQueryTimeoutSeconds = 20;

// "{origin}/v1/projects/{project}/databases/(default)/documents"
std::string documents_root(const DatabaseEndpoint& database);
// "{root}/notifications/{uid}:runQuery". The uid is one path segment: characters that would end it or change
// what follows are percent-encoded (the service's own uids have none).
std::string notifications_query_url(const DatabaseEndpoint& database, std::string_view uid);
// The structured query: the "items" collection, newest first by "createdAt", at most 30.
nlohmann::json notifications_query_body();

// The documents of an answer, in the answer's order. A refusal (status above 399) is a Rejected error with
// the service's message, else "Firestore HTTP {status}". A success whose body is not a JSON array has no
// rows.
Expected<std::vector<nlohmann::json>, account::AuthError> read_query_answer(int status,
                                                                            std::string_view body);

// The agent the page at `url` shows: from its first "session" query pair "agent:{id}" (for more pieces, all
// but the first and the last, joined with ':'). None for no page, another value, or an empty id.
std::optional<std::string> agent_on_screen(const std::optional<Url>& url);

}  // namespace zelo::notify
