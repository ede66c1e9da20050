// Times as the document database writes and keeps them: RFC 3339 in UTC, to the microsecond. Pure functions;
// any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelo::devstack {

// `time` cut down to whole microseconds (towards the past), the precision the database keeps.
std::chrono::system_clock::time_point to_microseconds(std::chrono::system_clock::time_point time);

// "2026-12-14T03:04:05.123456Z": always six digits of fraction, as the database writes its own times. Years
// outside 0000..9999 are not written correctly; the database refuses them anyway.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The form format_timestamp writes, with 0 to 9 digits of fraction (kept to the microsecond): a four-digit
// year, a real date, hours below 24, minutes and seconds below 60 and a final 'Z' (or 'z'). Nothing else,
// so that a script's typo is refused rather than guessed at.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

}  // namespace zelo::devstack
