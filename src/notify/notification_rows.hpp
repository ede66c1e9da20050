// Reading the notification documents of the document database into NotificationItem values, with their
// creation times. Pure functions on parsed JSON; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelo::notify {

// One agent notification as the program keeps it.
struct NotificationItem {
    std::string id;  // the last segment of the document's name; never empty
    std::string agent_id;
    std::string title;  // agent name, else project slug, else agent id, else "Agent"; never empty
    std::string project_slug;
    std::string message;
    bool read = false;
    std::optional<double> created_at;  // Unix seconds with the fraction; none when missing or unreadable

    bool operator==(const NotificationItem&) const = default;
};

// The item a document (a query row's "document") describes; none rejects the row (a missing, non-string or
// '/'-ended "name"). Every other defect falls back to a default.
std::optional<NotificationItem> parse_notification_row(const nlohmann::json& document);

// The member `name` of the document's "fields"; null when either is missing or not an object on the way.
const nlohmann::json* document_field(const nlohmann::json& document, std::string_view name);
// The "stringValue" of that field when it is a string.
std::optional<std::string> document_string_field(const nlohmann::json& document, std::string_view name);

// The longest run of ASCII digits at the start of `text`.
std::string_view leading_digits(std::string_view text);
// Days from 1970-01-01 to the date in the proleptic Gregorian calendar; none unless month is 1..12 and day
// 1..31, and none when the count does not fit 64 bits. A day past the end of its month counts on into the
// next month.
std::optional<std::int64_t> days_since_epoch(std::int64_t year, std::uint32_t month, std::uint32_t day);
// An RFC 3339 date-time, with the tolerances the database's rows need, in Unix seconds; none when it cannot
// be read or its whole seconds do not fit a signed 64-bit integer.
std::optional<double> read_timestamp(std::string_view text);

}  // namespace zelo::notify
