#include "devstack/database.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "devstack/replies.hpp"
#include "devstack/timestamps.hpp"

namespace zelo::devstack {
namespace {

using nlohmann::json;

constexpr std::string_view kCollection = "items";
constexpr std::string_view kOrderField = "createdAt";

enum class Direction { Ascending, Descending };

// What the stand-in reads of a structured query.
struct Query {
    std::string collection;              // of the first "from" entry; empty when there is none
    std::optional<Direction> order;      // on createdAt; none orders by name alone
    std::optional<std::uint64_t> limit;  // none: every row
};

// Why a request is refused, as the API writes it.
struct Refusal {
    int code = 400;
    std::string_view status;
    std::string message;
};

// {"error":{"code":..,"message":..,"status":..}}: Google's API error object.
JsonValue error_object(const Refusal& refusal) {
    JsonValue error;
    error["code"] = refusal.code;
    error["message"] = refusal.message;
    error["status"] = refusal.status;
    return JsonValue{{"error", error}};
}

// The front end refuses before the query starts: one error object.
void reply_refusal(httplib::Response& response, const Refusal& refusal) {
    reply_json(response, refusal.code, error_object(refusal));
}

// A refusal from inside the running query (the security rules) comes as the streaming answer's one element.
void reply_streamed_refusal(httplib::Response& response, const Refusal& refusal) {
    reply_json(response, refusal.code, JsonValue::array({error_object(refusal)}));
}

Refusal invalid_argument(std::string message) {
    return Refusal{400, "INVALID_ARGUMENT", std::move(message)};
}

std::variant<Query, Refusal> read_query(const std::string& body) {
    const auto parsed = read_json(body, DuplicateKeys::KeepLast);
    if (!parsed || !parsed->is_object())
        return invalid_argument("Invalid JSON payload received. Unexpected token.");
    const json* structured = json_object_member(*parsed, "structuredQuery");
    if (structured == nullptr || !structured->is_object())
        return invalid_argument("Query must be set: the request has no structuredQuery.");

    Query query;
    if (const json* from = json_object_member(*structured, "from")) {
        if (!from->is_array())
            return invalid_argument("Invalid value at 'structured_query.from': expected a list.");
        if (!from->empty()) {
            const std::optional<std::string_view> collection = json_string(from->front(), "collectionId");
            query.collection = std::string(collection.value_or(""));
        }
    }
    if (const json* order_by = json_object_member(*structured, "orderBy")) {
        if (!order_by->is_array() || order_by->size() > 1)
            return invalid_argument(
                "Invalid value at 'structured_query.order_by': the devstack orders by one "
                "field at most.");
        if (!order_by->empty()) {
            const json* field = json_object_member(order_by->front(), "field");
            const std::optional<std::string_view> path =
                field != nullptr ? json_string(*field, "fieldPath") : std::nullopt;
            if (path != kOrderField)
                return invalid_argument("The devstack orders by createdAt only.");
            const std::optional<std::string_view> direction = json_string(order_by->front(), "direction");
            if (!direction || *direction == "ASCENDING")
                query.order = Direction::Ascending;
            else if (*direction == "DESCENDING")
                query.order = Direction::Descending;
            else
                return invalid_argument(
                    "Invalid value at 'structured_query.order_by[0].direction' "
                    "(type.googleapis.com/google.firestore.v1.StructuredQuery.Direction), \"" +
                    std::string(*direction) + "\"");
        }
    }
    if (const json* limit = json_object_member(*structured, "limit")) {
        const std::optional<std::uint64_t> value = json_u64(*limit);
        if (!value || *value > 0x7fffffff)
            return invalid_argument(
                "Invalid value at 'structured_query.limit' (type.googleapis.com/"
                "google.protobuf.Int32Value), " +
                limit->dump());
        query.limit = value;
    }
    return query;
}

// The document in the API's value form: fields in name order, as the service writes a map.
JsonValue document_json(std::string_view uid, const std::string& id, const StoredNotification& stored) {
    JsonValue fields;
    fields["agentId"] = JsonValue{{"stringValue", stored.agent_id}};
    fields["agentName"] = JsonValue{{"stringValue", stored.agent_name}};
    if (stored.created_at)
        fields["createdAt"] = JsonValue{{"timestampValue", format_timestamp(*stored.created_at)}};
    fields["message"] = JsonValue{{"stringValue", stored.message}};
    fields["projectSlug"] = JsonValue{{"stringValue", stored.project_slug}};
    fields["read"] = JsonValue{{"booleanValue", stored.read}};
    JsonValue document;
    document["name"] = std::string("projects/") + kProjectId +
                       "/databases/(default)/documents/notifications/" + std::string(uid) + "/" +
                       std::string(kCollection) + "/" + id;
    document["fields"] = std::move(fields);
    document["createTime"] = format_timestamp(stored.create_time);
    document["updateTime"] = format_timestamp(stored.update_time);
    return document;
}

// The answer's rows; with no document at all, the one row that carries only the read time.
JsonValue run(const Data& data, std::string_view uid, const Query& query) {
    const std::string read_time = format_timestamp(data.now());
    using Entry = std::pair<const std::string*, const StoredNotification*>;
    std::vector<Entry> matches;
    const auto documents = data.notifications.find(uid);
    if (query.collection == kCollection && documents != data.notifications.end()) {
        for (const auto& [id, stored] : documents->second) {
            // An order on a field leaves out the documents that do not have it.
            if (!query.order || stored.created_at)
                matches.emplace_back(&id, &stored);
        }
    }
    if (query.order) {
        // Equal times fall back on the name, in the same direction, as the service's implicit order does.
        const bool descending = *query.order == Direction::Descending;
        std::stable_sort(matches.begin(), matches.end(), [descending](const Entry& a, const Entry& b) {
            const auto key_a = std::tie(*a.second->created_at, *a.first);
            const auto key_b = std::tie(*b.second->created_at, *b.first);
            return descending ? key_b < key_a : key_a < key_b;
        });
    }
    if (query.limit && matches.size() > *query.limit)
        matches.resize(static_cast<size_t>(*query.limit));

    JsonValue rows = JsonValue::array();
    for (const auto& [id, stored] : matches)
        rows.push_back(JsonValue{{"document", document_json(uid, *id, *stored)}, {"readTime", read_time}});
    if (rows.empty())
        rows.push_back(JsonValue{{"readTime", read_time}});
    return rows;
}

void answer_run_query(Core& core, const httplib::Request& request, httplib::Response& response) {
    const std::string project = request.matches[1];
    const std::string uid = request.matches[2];
    const std::optional<std::string> id_token = bearer_token(request);
    const std::optional<std::string> caller =
        id_token ? core.data().with([&](const Data& data) { return data.uid_of_id_token(*id_token); })
                 : std::nullopt;
    if (!caller) {
        reply_refusal(
            response,
            Refusal{401, "UNAUTHENTICATED",
                    "Request had invalid authentication credentials. Expected OAuth 2 access token, "
                    "login cookie or other valid authentication credential. See "
                    "https://developers.google.com/identity/sign-in/web/devconsole-project."});
        return;
    }
    if (project != kProjectId) {
        reply_refusal(response,
                      Refusal{404, "NOT_FOUND",
                              "The database (default) does not exist for project " + project +
                                  " Please visit https://console.cloud.google.com/datastore/setup?"
                                  "project=" +
                                  project + " to add a Cloud Datastore or Cloud Firestore database. "});
        return;
    }
    const std::variant<Query, Refusal> query = read_query(request.body);
    if (const Refusal* refusal = std::get_if<Refusal>(&query)) {
        reply_refusal(response, *refusal);
        return;
    }
    // The rules let a user read notifications/{uid}/... of their own uid only.
    if (*caller != uid) {
        reply_streamed_refusal(response,
                               Refusal{403, "PERMISSION_DENIED", "Missing or insufficient permissions."});
        return;
    }
    reply_json(response, 200,
               core.data().with([&](const Data& data) { return run(data, uid, std::get<Query>(query)); }));
}

}  // namespace

void add_database_routes(Listener& listener, Core& core) {
    listener.server().Post(
        R"(/v1/projects/([^/]+)/databases/\(default\)/documents/notifications/([^/]+):runQuery)",
        [&listener, &core](const httplib::Request& request, httplib::Response& response) {
            core.serve(kRunQuery, listener, request, response,
                       [&core](const httplib::Request& own_request, httplib::Response& own) {
                           answer_run_query(core, own_request, own);
                       });
        });
}

}  // namespace zelo::devstack
