/*
 * Tests three readers of stored notification data. The first turns a document, in which each field
 * is wrapped in an object naming its value type, into a NotificationItem, or into no item at all.
 * The second turns timestamp text into seconds since 1970. The third counts civil days from
 * 1970-01-01. The first table's createdAt "1970-01-02T00:00:00.5Z" coming out as 86400.5 is the
 * same result the timestamp table expects for that text. Each table shows where the parsers accept
 * more than the strict format, and where they refuse it.
 */
#include "notify/notification_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zelo::notify {
namespace {

using nlohmann::json;

// The items of the table below all come from one notification; each case changes what it tests.
NotificationItem item(std::string id, std::string title) {
    // Only id and title are set, so an expected row differs from the defaults only where its case
    // adds fields.
    NotificationItem result;
    result.id = std::move(id);
    result.title = std::move(title);
    return result;
}

// Takes the item by value and returns the copy with its agent set.
NotificationItem with_agent(NotificationItem base, std::string agent_id) {
    base.agent_id = std::move(agent_id);
    return base;
}

// The id is the text after the last slash of name. A name that is missing, not a string, empty, or
// ends in a slash gives no item, as does a document that is not an object. The title is the first
// non-empty of agentName, projectSlug and agentId, else "Agent". A value under the wrong type key
// counts as missing, and an unreadable createdAt leaves the row with no time.
TEST(NotificationRows, ReadsDocumentsIntoItemsWithDefaults) {
    NotificationItem full = item("note7", "Scout");
    full.agent_id = "a1";
    full.project_slug = "ops";
    full.message = "Build finished";
    full.read = true;
    // One day plus half a second: fields.createdAt "1970-01-02T00:00:00.5Z". The top-level
    // createTime plays no part.
    full.created_at = 86400.5;

    struct Case {
        const char* name;
        const char* document;
        std::optional<NotificationItem> expected;
    };
    const Case cases[] = {
        {"every field, others ignored",
         R"({"name": "projects/p/databases/(default)/documents/notifications/u1/items/note7",
             "createTime": "2024-01-01T00:00:00Z",
             "fields": {"agentId": {"stringValue": "a1"}, "agentName": {"stringValue": "Scout"},
                        "projectSlug": {"stringValue": "ops"}, "message": {"stringValue": "Build finished"},
                        "read": {"booleanValue": true},
                        "createdAt": {"timestampValue": "1970-01-02T00:00:00.5Z"},
                        "priority": {"integerValue": "3"}}})",
         full},
        {"name without a slash is the id", R"({"name": "note7"})", item("note7", "Agent")},
        {"name ending in a slash", R"({"name": "notifications/u1/items/", "fields": {}})", std::nullopt},
        {"empty name", R"({"name": ""})", std::nullopt},
        {"number as name", R"({"name": 7})", std::nullopt},
        {"no name", R"({"fields": {"agentId": {"stringValue": "a1"}}})", std::nullopt},
        {"not an object", R"(["items/note7"])", std::nullopt},
        {"only agentId: it is the title", R"({"name": "i/n1", "fields": {"agentId": {"stringValue": "a1"}}})",
         with_agent(item("n1", "a1"), "a1")},
        {"empty agent name falls back to the project slug",
         R"({"name": "i/n1", "fields": {"agentName": {"stringValue": ""}, "projectSlug": {"stringValue": "ops"},
             "agentId": {"stringValue": "a1"}}})",
         [] {
             // Built in a lambda because the fallback title also leaves projectSlug set on the
             // item.
             NotificationItem expected = with_agent(item("n1", "ops"), "a1");
             expected.project_slug = "ops";
             return expected;
         }()},
        {"every name empty: Agent",
         R"({"name": "i/n1", "fields": {"agentName": {"stringValue": ""}, "projectSlug": {"stringValue": ""},
             "agentId": {"stringValue": ""}}})",
         item("n1", "Agent")},
        {"other value types count as missing",
         R"({"name": "i/n1", "fields": {"agentId": {"integerValue": "5"}, "message": {"stringValue": 5},
             "agentName": "Scout", "projectSlug": {"stringValue": null}}})",
         item("n1", "Agent")},
        {"fields not an object", R"({"name": "i/n1", "fields": [{"agentId": {"stringValue": "a1"}}]})",
         item("n1", "Agent")},
        {"read as a string value", R"({"name": "i/n1", "fields": {"read": {"stringValue": "true"}}})",
         item("n1", "Agent")},
        {"read boolean given as text", R"({"name": "i/n1", "fields": {"read": {"booleanValue": "true"}}})",
         item("n1", "Agent")},
        {"createdAt as a string value",
         R"({"name": "i/n1", "fields": {"createdAt": {"stringValue": "1970-01-02T00:00:00Z"}}})",
         item("n1", "Agent")},
        {"createdAt as a number", R"({"name": "i/n1", "fields": {"createdAt": {"timestampValue": 86400}}})",
         item("n1", "Agent")},
        {"unreadable createdAt keeps the row",
         R"({"name": "i/n1", "fields": {"createdAt": {"timestampValue": "yesterday"}}})",
         item("n1", "Agent")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_notification_row(json::parse(c.document)), c.expected);
    }
}

// The date is the first ten bytes, split on '-'; byte ten is 'T' or a space; the time is the next
// eight bytes, split on ':'. Pieces past the third are ignored, and a missing piece fails. Month
// and day are range-checked; the time is not. Trace: "2024-01-01T25:61:61Z" is 1704067200 plus
// 25·3600 + 61·60 + 61 = 93721, giving 1704160921. "+0100" has no colon, so it is read as 100
// hours, 360000 seconds.
TEST(NotificationRows, ReadsTimestampsWithTheirTolerances) {
    constexpr double kDay2 = 86400;  // 1970-01-02T00:00:00Z
    struct Case {
        const char* name;
        std::string text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"epoch", "1970-01-01T00:00:00Z", 0},
        {"one day", "1970-01-02T00:00:00Z", kDay2},
        {"fraction", "1970-01-02T00:00:00.5Z", kDay2 + 0.5},
        {"long fraction", "1970-01-02T00:00:00.123456789012345678901234567890Z",
         kDay2 + 0.123456789012345678901234567890},
        {"fraction without zone", "1970-01-02T00:00:00.25", kDay2 + 0.25},
        {"dot without digits", "1970-01-02T00:00:00.Z", kDay2},
        {"text after the fraction", "1970-01-02T00:00:00.5xZ", std::nullopt},
        {"offset ahead of UTC", "1970-01-02T00:00:00+01:00", kDay2 - 3600},
        {"offset behind UTC", "1970-01-02T00:00:00-01:30", kDay2 + 5400},
        {"offset hours only", "1970-01-02T00:00:00+01", kDay2 - 3600},
        {"offset pieces after the minutes ignored", "1970-01-02T00:00:00+01:00:99", kDay2 - 3600},
        {"offset without separator is all hours", "1970-01-02T00:00:00+0100", kDay2 - 360000},
        {"signed offset hours", "1970-01-02T00:00:00+-1", kDay2 + 3600},
        {"offset with empty minutes", "1970-01-02T00:00:00+01:", std::nullopt},
        {"lone offset sign", "1970-01-02T00:00:00+", std::nullopt},
        {"space for T", "1970-01-02 00:00:00Z", kDay2},
        {"lower-case t", "1970-01-02t00:00:00Z", std::nullopt},
        {"other separator", "1970-01-02_00:00:00Z", std::nullopt},
        {"no zone is UTC", "1970-01-02T00:00:00", kDay2},
        {"lower-case z", "1970-01-02T00:00:00z", kDay2},
        {"zone name", "1970-01-02T00:00:00UTC", std::nullopt},
        {"Z with more", "1970-01-02T00:00:00Zulu", std::nullopt},
        {"month 13", "2024-13-01T00:00:00Z", std::nullopt},
        {"month 0", "2024-00-01T00:00:00Z", std::nullopt},
        {"day 32", "2024-01-32T00:00:00Z", std::nullopt},
        {"29 February of a common year", "2023-02-29T00:00:00Z", 1677628800},
        {"30 April", "2023-04-31T00:00:00Z", 1682899200},
        {"no range check on the time", "2024-01-01T25:61:61Z", 1704160921},
        {"signed time pieces", "1970-01-02T+1:-1:+1Z", kDay2 + 3600 - 60 + 1},
        {"time pieces after the third ignored", "1970-01-02T1:2:3:45Z", kDay2 + 3723},
        {"two time pieces", "1970-01-02T0000:000Z", std::nullopt},
        {"double sign in time", "1970-01-02T--1:0:00Z", std::nullopt},
        {"date only", "2024-01-01", std::nullopt},
        {"16 bytes", "2024-01-01T10:00", std::nullopt},
        {"18 bytes", "2024-01-01T10:00:0", std::nullopt},
        {"surrounding white space", " \t\n1970-01-02T00:00:00Z\r\n ", kDay2},
        {"surrounding Unicode white space", "\u3000\u00a01970-01-02T00:00:00Z\u2028", kDay2},
        {"plus signs and short pieces in the date", "+1970-1-02T00:00:00Z", kDay2},
        {"signed month and day", "1970-+1-+2T00:00:00Z", kDay2},
        {"after a third dash ignored", "1970-1-2-xT00:00:00Z", kDay2},
        {"day runs to byte 10", "1970-01-2xT00:00:00Z", std::nullopt},
        {"minus before the year", "-970-01-02T00:00:00Z", std::nullopt},
        {"empty month", "1970--0102T00:00:00Z", std::nullopt},
        {"one dash", "19700-0102T00:00:00Z", std::nullopt},
        {"slashes", "1970/01/02T00:00:00Z", std::nullopt},
        {"year zero", "0000-01-01T00:00:00Z", -62167219200},
        {"last second of 9999", "9999-12-31T23:59:59.999Z", 253402300799 + 0.999},
        {"character in the ignored date part", "202-1-1-\u00e9T00:00:00Z", -55792713600},
        {"character in the ignored time part", "1970-01-02T1:2:3:\u00e9Z", kDay2 + 3723},
        {"character across byte 10", "1970-1-02\u00e900:00:00Z", std::nullopt},
        {"character across byte 19", "1970-01-02T1:2:3:a\u00e9Z", std::nullopt},
        {"non-ASCII digit", "1970-01-02T00:00:\u0662Z", std::nullopt},
        {"full-width digit in the fraction", "1970-01-02T00:00:00.5\uff15Z", std::nullopt},
        {"empty", "", std::nullopt},
        // Offsets are as long as the text makes them; a sum that leaves 64 bits is no time, never wrapped.
        {"largest offset that fits", "1970-01-01T00:00:00+2562047788015215", -9223372036854774000.0},
        {"sum below the range", "1969-12-31T00:00:00+2562047788015215", std::nullopt},
        {"sum above the range", "1970-01-02T00:00:00-2562047788015215", std::nullopt},
        {"offset hours overflow", "1970-01-02T00:00:00+9223372036854775807", std::nullopt},
        {"lowest offset hours", "1970-01-02T00:00:00--9223372036854775808", std::nullopt},
        {"offset hours beyond 64 bits", "1970-01-02T00:00:00-9223372036854775808", std::nullopt},
        {"offset minutes overflow", "1970-01-02T00:00:00+0:153722867280912931", std::nullopt},
        {"offset hours and minutes overflow together", "1970-01-02T00:00:00+1:153722867280912930",
         std::nullopt},
    };
    // The text is streamed after the trace name, so a failure shows the exact input, escapes
    // included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_timestamp(c.text), c.expected) << c.text;
    }
}

// Months must be 1 to 12 and days 1 to 31, but a day past the month's end rolls on into the next
// month. Trace: -400-03-01 is one 146097-day cycle before 0-03-01, which is -719468. Any count
// that leaves 64 bits yields nothing instead of wrapping.
TEST(NotificationRows, CountsDaysFromCivilDates) {
    struct Case {
        std::int64_t year;
        std::uint32_t month;
        std::uint32_t day;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {1970, 1, 1, 0},
        {1969, 12, 31, -1},
        {2000, 2, 29, 11016},
        {2000, 3, 1, 11017},
        {1900, 2, 28, -25509},
        {1900, 2, 29, -25508},  // 1900 is no leap year: the day counts on into March
        {2023, 2, 31, 19419},
        {0, 1, 1, -719528},
        {0, 2, 29, -719469},
        {-1, 12, 31, -719529},
        {-400, 3, 1, -719468 - 146097},
        {400'000'000'000'000, 3, 1, 146'096'999'999'280'532},
        {2024, 0, 1, std::nullopt},
        {2024, 13, 1, std::nullopt},
        {2024, 1, 0, std::nullopt},
        {2024, 1, 32, std::nullopt},
        {2024, 4'294'967'295u, 1, std::nullopt},
        // Days that leave 64 bits are no count, never wrapped.
        {26'000'000'000'000'000, 3, 1, std::nullopt},
        {-26'000'000'000'000'000, 3, 1, std::nullopt},
        {INT64_MAX, 12, 31, std::nullopt},
        {INT64_MIN, 1, 1, std::nullopt},
        {INT64_MIN, 3, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace prints the date as year-month-day, so a failing row names its input.
        SCOPED_TRACE(testing::Message() << c.year << '-' << c.month << '-' << c.day);
        EXPECT_EQ(days_since_epoch(c.year, c.month, c.day), c.expected);
    }
}

}  // namespace
}  // namespace zelo::notify
