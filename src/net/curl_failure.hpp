// How a failed libcurl transfer is classified for callers (no connection, no secure connection, time-out,
// anything else).
// Internal to the HTTP client; pure functions, any thread.
#pragma once

// Private to zelo_net: libcurl's types stay out of every other target.
#ifndef ZELO_BUILDING_NET
#error "net/curl_failure.hpp is private to zelo_net"
#endif

#include <curl/curl.h>

#include "net/http_client.hpp"

namespace zelo::net_detail {

// `os_error` is CURLINFO_OS_ERRNO of the failed transfer (0 when libcurl recorded none).
HttpErrorKind classify_curl_failure(CURLcode code, long os_error);

}  // namespace zelo::net_detail
