// The URL host parser: domains (through IDNA), IPv4 in all its number forms, IPv6, opaque hosts.
// Internal to the URL module; pure functions, any thread.
#pragma once

// Private to zelo_base: other targets see only the module's public headers.
#ifndef ZELO_BUILDING_BASE
#error "base/url_host.hpp is private to zelo_base"
#endif

#include <string_view>

#include "base/expected.hpp"
#include "base/url.hpp"
#include "base/url_record.hpp"

namespace zelo {

// Special schemes get domains and IPv4 addresses; other schemes get opaque hosts. Both accept "[IPv6]".
enum class HostSyntax { Special, Opaque };

// Parses the host text found between "//" (and any "user@") and the port or path.
Expected<UrlHost, UrlError> parse_host(std::string_view input, HostSyntax syntax);

// True when the last dot-separated label (ignoring one trailing dot) looks like an IPv4 number, which makes
// the whole host an IPv4 address candidate ("a.1" and "a.0x" do; "a.1b" does not).
bool ends_in_a_number(std::string_view domain);

}  // namespace zelo
