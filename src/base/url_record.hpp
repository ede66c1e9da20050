// The URL record the parser works on (components kept apart), and its conversion to and from Url.
// Internal to the URL module; pure values, any thread.
#pragma once

// Private to zelo_base: other targets see only the module's public headers.
#ifndef ZELO_BUILDING_BASE
#error "base/url_record.hpp is private to zelo_base"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/url.hpp"

namespace zelo {

// A parsed host in its serialized form: "example.com", "192.0.2.1", "[2001:db8::1]", "" (empty host).
struct UrlHost {
    HostKind kind = HostKind::None;
    std::string text;
};

struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<UrlHost> host;
    std::optional<uint16_t> port;
    bool opaque_path = false;
    std::string opaque;                 // the path when opaque_path
    std::vector<std::string> segments;  // the path otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

Url url_from_record(const UrlRecord& record);
UrlRecord record_from_url(const Url& url);

// The basic URL parser, without state override. `base` may be null.
Expected<UrlRecord, UrlError> parse_url_record(std::string_view input, const UrlRecord* base);

}  // namespace zelo
