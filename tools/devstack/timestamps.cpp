/*
 * Converts between system_clock time points and RFC 3339 UTC text at microsecond precision.
 * format_timestamp floors the time, splits it into a civil date and a time of day and prints six
 * fraction digits. parse_timestamp reads each fixed-position field through digits(), checks the
 * calendar date, reads up to nine fraction digits and floors the result with to_microseconds.
 */
#include "devstack/timestamps.hpp"

#include <cstdio>

namespace zelo::devstack {
namespace {

using namespace std::chrono;

// Exactly `count` ASCII digits at `at`, as a number.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
    // A short text fails here before any byte is read.
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        // At most four digits are read, so the value stays below 10000 and cannot overflow.
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

system_clock::time_point to_microseconds(system_clock::time_point time) {
    return floor<microseconds>(time);
}

std::string format_timestamp(system_clock::time_point time) {
    const auto micros = floor<microseconds>(time);
    // floor rounds towards the past, so for times before 1970 the remainder micros - day still
    // lies in [0, 24h).
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<long>(clock.subseconds().count()));
    return text;
}

std::optional<system_clock::time_point> parse_timestamp(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS is 19 bytes; then an optional fraction and the zone.
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // The separator checks run only after all six fields were read, so the text is at least 19
    // bytes and text[4] to text[16] are in range.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        text[10] != 'T' || text[13] != ':' || text[16] != ':' || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok())
        return std::nullopt;

    size_t at = 19;
    nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        // The first digit is worth 100,000,000 ns: ".5" gives 500,000,000 ns and a ninth digit
        // gets scale 1.
        long long scale = 100'000'000;
        const size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 9) {
            fraction += nanoseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        // A dot with no digit after it is refused.
        if (at == first)
            return std::nullopt;
    }
    // With no zone left, at equals the size, so the first test already fails and text[at] is never
    // read out of range.
    if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z'))
        return std::nullopt;
    const auto time = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction;
    // ".1234567" gives 123,456,700 ns, floored to 123,456 microseconds.
    return to_microseconds(time_point_cast<system_clock::duration>(time));
}

}  // namespace zelo::devstack
