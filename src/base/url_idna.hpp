// Domain to ASCII for URL hosts: UTS 46 processing (non-transitional, no STD3 rules, no hyphen or DNS
// length checks) on top of libidn2. Internal to the URL module; any thread.
#pragma once

// Private to zelo_base: other targets see only the module's public headers.
#ifndef ZELO_BUILDING_BASE
#error "base/url_idna.hpp is private to zelo_base"
#endif

#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/url.hpp"

namespace zelo {

// Maps a percent-decoded UTF-8 domain to its ASCII form ("Faß.Example" -> "xn--fa-hia.example").
// Fails with IdnaError when the domain is not a valid international domain name, with
// InvalidDomainCharacter when the result holds a character no domain may contain.
Expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

// True for the code points (all ASCII) that may not appear in a domain: C0 controls, space, # % / : < > ? @
// [ \ ] ^ | and DEL.
bool is_forbidden_domain_byte(unsigned char byte);
// The same for opaque hosts, which may hold controls other than tab/newline and "%".
bool is_forbidden_host_byte(unsigned char byte);

}  // namespace zelo
