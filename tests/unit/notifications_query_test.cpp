// The document-database query the poller sends and the reading of its answers.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "notify/notifications_query.hpp"

namespace zelo::notify {
namespace {

const DatabaseEndpoint kDatabase{"https://db.zelo.test", "zelo-prod"};

// documents_root places the project between projects/ and /databases and always names the
// (default) database. The query URL adds the notifications collection, the uid as one segment and
// the :runQuery suffix. The body asks the items collection for at most 30 documents, newest
// createdAt first.
TEST(NotificationsQuery, AsksForTheThirtyNewestItemsOfTheUser) {
    EXPECT_EQ(documents_root(kDatabase),
              "https://db.zelo.test/v1/projects/zelo-prod/databases/(default)/documents");
    EXPECT_EQ(
        notifications_query_url(kDatabase, "Xq3uid09"),
        "https://db.zelo.test/v1/projects/zelo-prod/databases/(default)/documents/notifications/Xq3uid09"
        ":runQuery");
    // The members of every object in key order, no white space.
    EXPECT_EQ(write_json(notifications_query_body()),
              R"({"structuredQuery":{"from":[{"collectionId":"items"}],"limit":30,)"
              R"("orderBy":[{"direction":"DESCENDING","field":{"fieldPath":"createdAt"}}]}})");
}

// Each uid is percent-encoded, so a slash, question mark, equals sign, hash, space or percent
// cannot start a new segment, a query or a fragment. Letters, digits, hyphens, underscores and
// dots pass through unchanged. That is why "../x" stays one segment, "..%2Fx", and cannot climb a
// level.
TEST(NotificationsQuery, AUidCannotLeaveItsPathSegment) {
    struct Case {
        const char* uid;
        const char* segment;
    };
    const std::vector<Case> cases = {
        {"plain-UID_09", "plain-UID_09"},
        {"a/b", "a%2Fb"},
        {"a?x=1", "a%3Fx%3D1"},
        {"a#b", "a%23b"},
        {"../x", "..%2Fx"},
        {"a b%", "a%20b%25"},
    };
    // The expected URL is built from documents_root, so only the encoded segment differs between
    // cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(notifications_query_url(kDatabase, c.uid),
                  documents_root(kDatabase) + "/notifications/" + c.segment + ":runQuery");
    }
}

// Turns an answer into one string the cases can compare. An error holding account::Rejected gives
// "rejected <status>: <message>", and any other error alternative gives "other error". A success
// gives the document count followed by each document written with write_json, for example "1
// documents {"name":"n/1"}".
std::string describe(const Expected<std::vector<nlohmann::json>, account::AuthError>& answer) {
    if (!answer) {
        const auto* rejected = std::get_if<account::Rejected>(&answer.error());
        return rejected == nullptr
                   ? "other error"
                   : "rejected " + std::to_string(rejected->status) + ": " + rejected->message;
    }
    std::string text = std::to_string(answer->size()) + " documents";
    for (const auto& document : *answer) {
        text += " " + write_json(document);
    }
    return text;
}

// Statuses below 400, 399 included, are never a rejection. The body is read as a streamed array,
// and only the document member of each object element is kept. Elements without one, and elements
// that are not objects, are skipped. A body that is not an array, is not JSON or is empty yields
// zero documents, not an error.
TEST(NotificationsQuery, ReadsAnswersAsTheServiceSendsThem) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string read;
    };
    const std::vector<Case> cases = {
        {"rows, newest first", 200,
         R"([{"document":{"name":"n/2"},"readTime":"t"},{"readTime":"t"},{"document":{"name":"n/1"}}])",
         R"(2 documents {"name":"n/2"} {"name":"n/1"})"},
        {"no rows", 200, R"([{"readTime":"2026-12-14T03:00:00.000000Z"}])", "0 documents"},
        {"white space around", 200, " \n[{\"document\":{\"name\":\"n/1\"}}]\r\n",
         R"(1 documents {"name":"n/1"})"},
        {"an element that is no object", 200, R"([1,"x",{"document":{"name":"n/1"}}])",
         R"(1 documents {"name":"n/1"})"},
        {"an object, not an array", 200, R"({"document":{"name":"n/1"}})", "0 documents"},
        {"not JSON", 200, "<html>", "0 documents"},
        {"empty", 204, "", "0 documents"},
        {"status 399 is not a refusal", 399, R"({"error":{"message":"x"}})", "0 documents"},
        {"refusal with the service's message", 403,
         R"({"error":{"code":403,"message":"Missing or insufficient permissions.","status":"PERMISSION_DENIED"}})",
         "rejected 403: Missing or insufficient permissions."},
        {"a streamed refusal", 403,
         R"([{"readTime":"t"},{"error":{"code":403,"message":"Missing or insufficient permissions."}}])",
         "rejected 403: Missing or insufficient permissions."},
        {"the first element with an error counts", 500,
         R"([{"error":{"code":500}},{"error":{"message":"second"}}])", "rejected 500: Firestore HTTP 500"},
        {"an array without an error element", 503, R"([{"readTime":"t"}])",
         "rejected 503: Firestore HTTP 503"},
        {"an empty message is the message", 401, R"({"error":{"message":""}})", "rejected 401: "},
        {"a message that is not text", 401, R"({"error":{"message":7}})", "rejected 401: Firestore HTTP 401"},
        {"no body", 403, "", "rejected 403: Firestore HTTP 403"},
        {"not JSON", 502, "Bad Gateway", "rejected 502: Firestore HTTP 502"},
    };
    // From status 400 up, the answer is always a rejection carrying that status. Its message is
    // taken from the error object, alone or from the first array element that has one. The message
    // is used whenever it is a string, even an empty one. Otherwise the message falls back to
    // "Firestore HTTP <status>", as it does for a missing, non-JSON or error-free body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(read_query_answer(c.status, c.body)), c.read);
    }
}

}  // namespace
}  // namespace zelo::notify
