#include "notify/notification_rows.hpp"

#include <charconv>
#include <initializer_list>
#include <limits>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace zelo::notify {

namespace {

// RFC 3339's fixed layout: the date fills bytes 0..9, the separator is byte 10, hh:mm:ss bytes 11..18.
constexpr std::size_t kDateEnd = 10;
constexpr std::size_t kTimeStart = 11;
constexpr std::size_t kTimeLength = 8;
constexpr std::size_t kTimeEnd = kTimeStart + kTimeLength;

constexpr std::string_view kDefaultTitle = "Agent";

bool is_utf8_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// An optional sign (one of `signs`) and one or more ASCII digits, fitting a signed 64-bit integer.
std::optional<std::int64_t> read_signed(std::string_view piece, std::string_view signs) {
    std::string_view digits = piece;
    if (!digits.empty() && signs.find(digits.front()) != std::string_view::npos) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || leading_digits(digits).size() != digits.size()) {
        return std::nullopt;
    }
    // from_chars takes a '-' but not a '+'; the digits alone are checked above.
    const std::string_view number = piece.front() == '-' ? piece : digits;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> read_unsigned32(std::string_view piece) {
    const auto value = read_signed(piece, "+");
    if (!value || *value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

// "0.<digits>" as a double; from_chars, unlike strtod, ignores the locale's decimal point.
double read_fraction(std::string_view digits) {
    if (digits.empty()) {
        return 0;
    }
    const std::string text = "0." + std::string(digits);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Adds value × factor to total; false when either step leaves 64 bits. Offsets are as long as the text
// makes them and years as large as callers pass, so the plain operators could overflow, which is undefined.
[[nodiscard]] bool add_product(std::int64_t& total, std::int64_t value, std::int64_t factor) {
    std::int64_t product = 0;
    return !__builtin_mul_overflow(value, factor, &product) &&
           !__builtin_add_overflow(total, product, &total);
}

std::string first_nonempty(std::initializer_list<std::string_view> choices) {
    for (const std::string_view choice : choices) {
        if (!choice.empty()) {
            return std::string(choice);
        }
    }
    return {};
}

// The zone's correction in seconds: what to add to the local time to get UTC.
std::optional<std::int64_t> read_zone_correction(std::string_view zone) {
    if (zone.empty() || zone == "Z" || zone == "z") {
        return 0;
    }
    if (zone.front() != '+' && zone.front() != '-') {
        return std::nullopt;
    }
    const std::vector<std::string_view> pieces = split_on(zone.substr(1), ':');
    const auto hours = read_signed(pieces[0], "+-");
    const auto minutes = pieces.size() > 1 ? read_signed(pieces[1], "+-") : std::optional<std::int64_t>(0);
    if (!hours || !minutes) {
        return std::nullopt;
    }
    std::int64_t offset = 0;
    std::int64_t correction = 0;
    if (!add_product(offset, *hours, 3600) || !add_product(offset, *minutes, 60) ||
        !add_product(correction, offset, zone.front() == '+' ? -1 : 1)) {
        return std::nullopt;
    }
    return correction;
}

}  // namespace

std::optional<NotificationItem> parse_notification_row(const nlohmann::json& document) {
    const auto name = json_string(document, "name");
    if (!name) {
        return std::nullopt;
    }
    const std::size_t slash = name->rfind('/');
    const std::string_view id = slash == std::string_view::npos ? *name : name->substr(slash + 1);
    if (id.empty()) {
        return std::nullopt;
    }

    NotificationItem item;
    item.id = std::string(id);
    item.agent_id = document_string_field(document, "agentId").value_or("");
    item.project_slug = document_string_field(document, "projectSlug").value_or("");
    item.message = document_string_field(document, "message").value_or("");
    const std::string agent_name = document_string_field(document, "agentName").value_or("");
    item.title = first_nonempty({agent_name, item.project_slug, item.agent_id, kDefaultTitle});

    if (const nlohmann::json* read = document_field(document, "read")) {
        const nlohmann::json* flag = json_object_member(*read, "booleanValue");
        item.read = flag != nullptr && flag->is_boolean() && flag->get<bool>();
    }
    if (const nlohmann::json* created = document_field(document, "createdAt")) {
        if (const auto text = json_string(*created, "timestampValue")) {
            item.created_at = read_timestamp(*text);
        }
    }
    return item;
}

const nlohmann::json* document_field(const nlohmann::json& document, std::string_view name) {
    const nlohmann::json* fields = json_object_member(document, "fields");
    return fields != nullptr ? json_object_member(*fields, name) : nullptr;
}

std::optional<std::string> document_string_field(const nlohmann::json& document, std::string_view name) {
    const nlohmann::json* field = document_field(document, name);
    if (field == nullptr) {
        return std::nullopt;
    }
    const auto value = json_string(*field, "stringValue");
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::string_view leading_digits(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && is_ascii_digit(static_cast<unsigned char>(text[length]))) {
        ++length;
    }
    return text.substr(0, length);
}

std::optional<std::int64_t> days_since_epoch(std::int64_t year, std::uint32_t month, std::uint32_t day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    // Howard Hinnant's days_from_civil: years start in March, so the leap day ends the year.
    std::int64_t y = year;
    if (month <= 2 && __builtin_sub_overflow(year, 1, &y)) {
        return std::nullopt;
    }
    // Floor division through the remainder, which cannot overflow where y - 399 could.
    std::int64_t era = y / 400;
    std::int64_t year_of_era = y % 400;
    if (year_of_era < 0) {
        year_of_era += 400;
        --era;
    }
    const std::int64_t month_from_march = month > 2 ? month - 3 : month + 9;
    const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    std::int64_t days = day_of_era - 719468;
    if (!add_product(days, era, 146097)) {
        return std::nullopt;
    }
    return days;
}

std::optional<double> read_timestamp(std::string_view raw) {
    const std::string_view text = trim_unicode_whitespace(raw);
    if (text.size() < kTimeEnd) {
        return std::nullopt;
    }
    // The fixed positions must not cut a character; anything not ASCII there is no timestamp.
    if (is_utf8_continuation(text[kDateEnd]) ||
        (text.size() > kTimeEnd && is_utf8_continuation(text[kTimeEnd]))) {
        return std::nullopt;
    }

    const std::vector<std::string_view> date = split_on(text.substr(0, kDateEnd), '-');
    if (date.size() < 3) {
        return std::nullopt;
    }
    const auto year = read_signed(date[0], "+");
    const auto month = read_unsigned32(date[1]);
    const auto day = read_unsigned32(date[2]);
    if (!year || !month || !day) {
        return std::nullopt;
    }
    if (text[kDateEnd] != 'T' && text[kDateEnd] != ' ') {
        return std::nullopt;
    }

    const std::vector<std::string_view> time = split_on(text.substr(kTimeStart, kTimeLength), ':');
    if (time.size() < 3) {
        return std::nullopt;
    }
    const auto hour = read_signed(time[0], "+-");
    const auto minute = read_signed(time[1], "+-");
    const auto second = read_signed(time[2], "+-");
    if (!hour || !minute || !second) {
        return std::nullopt;
    }

    std::string_view zone = text.substr(kTimeEnd);
    double fraction = 0;
    if (!zone.empty() && zone.front() == '.') {
        const std::string_view digits = leading_digits(zone.substr(1));
        fraction = read_fraction(digits);
        zone.remove_prefix(1 + digits.size());
    }
    const auto correction = read_zone_correction(zone);
    if (!correction) {
        return std::nullopt;
    }

    const auto days = days_since_epoch(*year, *month, *day);
    if (!days) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    if (!add_product(seconds, *days, 86400) || !add_product(seconds, *hour, 3600) ||
        !add_product(seconds, *minute, 60) || !add_product(seconds, *second, 1) ||
        !add_product(seconds, *correction, 1)) {
        return std::nullopt;
    }
    return static_cast<double>(seconds) + fraction;
}

}  // namespace zelo::notify
