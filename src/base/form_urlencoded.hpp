// application/x-www-form-urlencoded parsing and serialization (HTML forms, URL query pairs).
// Pure functions; usable from any thread. Owned by the URL module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url_percent.hpp"  // percent_decode

namespace zelo {

using FormPair = std::pair<std::string, std::string>;

// Splits on "&" (empty sequences skipped), then at the first "="; "+" means space, "%XX" is decoded, and
// bytes that do not form UTF-8 become U+FFFD. Pairs keep their order; names may repeat.
std::vector<FormPair> parse_form_urlencoded(std::string_view input);

// Decodes the first pair of `rest` and moves `rest` past it; nullopt when only empty sequences are left.
// Lets a caller look for one name without decoding the whole query.
std::optional<FormPair> next_query_pair(std::string_view& rest);

// "name=value&name=value", each side written by append_form_urlencoded.
std::string serialize_form_urlencoded(const std::vector<FormPair>& pairs);

// Space becomes "+", ASCII alphanumerics and "*-._" stay, every other byte becomes "%XX" (upper-case hex).
void append_form_urlencoded(std::string& out, std::string_view bytes);

}  // namespace zelo
