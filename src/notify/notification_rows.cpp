#include "notify/notification_rows.hpp"

namespace zelo::notify {

std::optional<NotificationItem> parse_notification_row(const nlohmann::json&) {
    return std::nullopt;
}

const nlohmann::json* document_field(const nlohmann::json&, std::string_view) {
    return nullptr;
}

std::optional<std::string> document_string_field(const nlohmann::json&, std::string_view) {
    return std::nullopt;
}

std::string_view leading_digits(std::string_view) {
    return {};
}

std::optional<std::int64_t> days_since_epoch(std::int64_t, std::uint32_t, std::uint32_t) {
    return std::nullopt;
}

std::optional<double> read_timestamp(std::string_view) {
    return std::nullopt;
}

}  // namespace zelo::notify
