/*
 * Keeps a URL as its serialized text plus the offsets of each component, so every getter is a
 * slice of one string. url_from_record writes that text from a UrlRecord, the form
 * parse_url_record produces, and record_from_url splits a Url back into a record. Parsing against
 * a base and every setter go through this pair: they edit the record and rebuild the whole Url, so
 * all later offsets move together. QueryEditor collects appended pairs in its own string and
 * writes them back once through replace_query_encoded.
 */
#include "base/url.hpp"

#include <utility>

#include "base/form_urlencoded.hpp"
#include "base/text.hpp"
#include "base/url_percent.hpp"
#include "base/url_record.hpp"

namespace zelo {
namespace {

// `mark` and then `text`, appended: GCC 12 at -O2 takes `"?" + std::string(...)` for an overlapping copy and
// warns (-Wrestrict).
std::string marked(char mark, std::string_view text) {
    std::string out(1, mark);
    out += text;
    return out;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
    switch (error) {
        case UrlError::RelativeUrlWithoutBase:
            return "relative URL without a base";
        case UrlError::EmptyHost:
            return "empty host";
        case UrlError::InvalidPort:
            return "invalid port number";
        case UrlError::IdnaError:
            return "invalid international domain name";
        case UrlError::InvalidIpv4Address:
            return "invalid IPv4 address";
        case UrlError::InvalidIpv6Address:
            return "invalid IPv6 address";
        case UrlError::InvalidDomainCharacter:
            return "invalid domain character";
        case UrlError::RelativeUrlWithCannotBeABaseBase:
            return "relative URL with a cannot-be-a-base base";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "invalid URL";
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<uint16_t> default_port_for_scheme(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    // "file" and every non-special scheme have no default port.
    return std::nullopt;
}

Url url_from_record(const UrlRecord& record) {
    Url url;
    // Each offset below is taken right after the bytes before it are written, so it indexes into
    // the finished href.
    std::string& href = url.m_href;
    href = record.scheme;
    url.m_scheme_end = href.size();
    href.push_back(':');
    if (record.host) {
        href += "//";
        url.m_username_begin = href.size();
        href += record.username;
        url.m_username_end = href.size();
        if (!record.password.empty())
            href.push_back(':');
        url.m_password_begin = href.size();
        href += record.password;
        url.m_password_end = href.size();
        if (!record.username.empty() || !record.password.empty())
            href.push_back('@');
        url.m_host_begin = href.size();
        href += record.host->text;
        url.m_host_end = href.size();
        url.m_host_kind = record.host->kind;
        // The port text has no offset of its own; only its value is kept, in m_port.
        if (record.port) {
            href.push_back(':');
            href += std::to_string(*record.port);
        }
    } else {
        // Without a host, every credential and host offset sits at the position after ':', so
        // their slices are empty.
        url.m_username_begin = url.m_username_end = href.size();
        url.m_password_begin = url.m_password_end = href.size();
        url.m_host_begin = url.m_host_end = href.size();
        url.m_host_kind = HostKind::None;
    }
    url.m_port = record.port;
    url.m_opaque_path = record.opaque_path;
    if (record.opaque_path) {
        url.m_path_begin = href.size();
        href += record.opaque;
    } else {
        // Without a host, a path starting with an empty segment would read back as "//host": "/." keeps it a
        // path. It is not part of the path itself.
        if (!record.host && record.segments.size() > 1 && record.segments[0].empty())
            href += "/.";
        // Example: scheme "s" with no host and segments "" and "x" gives "s:/.//x"; m_path_begin
        // sits after "/.", so path() reads "//x".
        url.m_path_begin = href.size();
        // Each segment gets a leading '/', so segments "a" and "b" give "/a/b", and no segments
        // give an empty path.
        for (const auto& segment : record.segments) {
            href.push_back('/');
            href += segment;
        }
    }
    url.m_path_end = href.size();
    // An absent query leaves m_query_begin at kAbsent; an empty one still writes '?' and points
    // just past it.
    if (record.query) {
        href.push_back('?');
        url.m_query_begin = href.size();
        href += *record.query;
    }
    if (record.fragment) {
        href.push_back('#');
        url.m_fragment_begin = href.size();
        href += *record.fragment;
    }
    return url;
}

UrlRecord record_from_url(const Url& url) {
    UrlRecord record;
    record.scheme = std::string(url.scheme());
    record.username = std::string(url.username());
    record.password = std::string(url.password());
    // Only HostKind::None means no host; HostKind::Empty keeps an empty host text.
    if (url.m_host_kind != HostKind::None) {
        record.host = UrlHost{url.m_host_kind, std::string(url.slice(url.m_host_begin, url.m_host_end))};
    }
    record.port = url.m_port;
    record.opaque_path = url.m_opaque_path;
    const std::string_view path = url.path();
    if (url.m_opaque_path) {
        record.opaque = std::string(path);
    } else if (!path.empty()) {
        // The serialized path is "/" + segments joined by "/".
        size_t begin = 1;
        // Splitting starts after the leading '/', so "/a//b" yields "a", "", "b" and "/" yields
        // one empty segment. The "/." written by url_from_record lies outside path() and is not
        // read back.
        while (true) {
            const size_t slash = path.find('/', begin);
            if (slash == std::string_view::npos) {
                record.segments.emplace_back(path.substr(begin));
                break;
            }
            record.segments.emplace_back(path.substr(begin, slash - begin));
            begin = slash + 1;
        }
    }
    if (const auto query = url.query())
        record.query = std::string(*query);
    if (const auto fragment = url.fragment())
        record.fragment = std::string(*fragment);
    return record;
}

bool Url::is_special() const {
    return is_special_scheme(scheme());
}

std::optional<std::string_view> Url::host() const {
    if (m_host_kind == HostKind::None)
        return std::nullopt;
    return slice(m_host_begin, m_host_end);
}

std::optional<uint16_t> Url::port_or_known_default() const {
    if (m_port)
        return m_port;
    return default_port_for_scheme(scheme());
}

std::optional<std::string_view> Url::query() const {
    if (m_query_begin == kAbsent)
        return std::nullopt;
    // The fragment's '#' sits just before m_fragment_begin and is left out: in "s:x?q#f" the query
    // runs from 4 to 5 and reads "q".
    const size_t end = m_fragment_begin == kAbsent ? m_href.size() : m_fragment_begin - 1;
    return slice(m_query_begin, end);
}

std::optional<std::string_view> Url::fragment() const {
    if (m_fragment_begin == kAbsent)
        return std::nullopt;
    return slice(m_fragment_begin, m_href.size());
}

std::string Url::origin() const {
    const std::string_view s = scheme();
    if (s == "blob") {
        // A blob URL's origin is that of the URL it wraps, for the web schemes that can create blobs.
        const auto inner = parse_url(path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https"))
            return inner->origin();
        return "null";
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        // host_with_port adds ':' and the port only when a port is stored, so the scheme's default
        // shows only if the record carried it.
        return std::string(s) + "://" + host_with_port();
    }
    // file: and non-special schemes have opaque origins.
    return "null";
}

std::string Url::protocol() const {
    return std::string(scheme()) + ":";
}

std::string Url::host_with_port() const {
    std::string out = hostname();
    // The host check keeps a stored port from printing as a bare ":port" for a URL with no host.
    if (m_port && m_host_kind != HostKind::None) {
        out += ':';
        out += std::to_string(*m_port);
    }
    return out;
}

std::string Url::hostname() const {
    return std::string(host().value_or(""));
}

std::string Url::port_text() const {
    return m_port ? std::to_string(*m_port) : std::string();
}

std::string Url::search() const {
    const auto q = query();
    // A bare '?' gives "" just like an absent query, as the web getter does.
    if (!q || q->empty())
        return {};
    return marked('?', *q);
}

std::string Url::hash() const {
    const auto f = fragment();
    if (!f || f->empty())
        return {};
    return marked('#', *f);
}

void Url::replace_query_encoded(std::optional<std::string_view> encoded) {
    // Going through the record rebuilds href and every offset, because a query of a new length
    // moves where the fragment starts.
    UrlRecord record = record_from_url(*this);
    if (encoded) {
        record.query = std::string(*encoded);
    } else {
        record.query.reset();
    }
    *this = url_from_record(record);
}

void Url::set_query(std::optional<std::string_view> query) {
    if (!query) {
        replace_query_encoded(std::nullopt);
        return;
    }
    // Invalid UTF-8 is replaced first, so percent_encode only sees well-formed text; special
    // schemes use the SpecialQuery set.
    const PercentEncodeSet set = is_special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query;
    replace_query_encoded(percent_encode(utf8_replace_invalid(*query), set));
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    UrlRecord record = record_from_url(*this);
    if (fragment) {
        // Same round trip as replace_query_encoded, encoding with the fragment set.
        record.fragment = percent_encode(utf8_replace_invalid(*fragment), PercentEncodeSet::Fragment);
    } else {
        record.fragment.reset();
    }
    *this = url_from_record(record);
}

QueryEditor Url::edit_query() {
    // The editor is returned by value, and its move constructor hands over the URL, so only one
    // object ever writes back.
    return QueryEditor(*this);
}

Expected<Url, UrlError> parse_url(std::string_view input) {
    auto record = parse_url_record(input, nullptr);
    if (!record)
        return make_unexpected(record.error());
    return url_from_record(*record);
}

Expected<Url, UrlError> parse_url(std::string_view input, const Url& base) {
    // The base goes to the parser as a record, so relative input can take its components from it.
    const UrlRecord base_record = record_from_url(base);
    auto record = parse_url_record(input, &base_record);
    if (!record)
        return make_unexpected(record.error());
    return url_from_record(*record);
}

// An absent query starts the editor with "", so the first pair gets no '&' and url_from_record
// then adds the '?'.
QueryEditor::QueryEditor(Url& url) : m_url(&url), m_query(url.query().value_or("")) {}

QueryEditor::QueryEditor(QueryEditor&& other) noexcept
    : m_url(std::exchange(other.m_url, nullptr)),
      m_query(std::move(other.m_query)),
      m_appended(other.m_appended) {
    // The moved-from editor keeps a null m_url and a cleared flag, so its destructor's finish()
    // does nothing.
    other.m_appended = false;
}

QueryEditor::~QueryEditor() {
    // Writing back here means an editor left without a call to finish() still updates the URL.
    finish();
}

QueryEditor& QueryEditor::append_pair(std::string_view key, std::string_view value) {
    // Example: query "a=1" plus the pair b, 2 gives "a=1&b=2".
    if (!m_query.empty())
        m_query.push_back('&');
    append_form_urlencoded(m_query, key);
    m_query.push_back('=');
    append_form_urlencoded(m_query, value);
    m_appended = true;
    return *this;
}

void QueryEditor::finish() {
    // With no pair appended the URL is left alone, so an editor that appends nothing never turns
    // an absent query into a bare '?'.
    if (m_url == nullptr || !m_appended)
        return;
    // The form encoder's output only holds characters no query set encodes, so it goes in as it is.
    m_url->replace_query_encoded(m_query);
    // Clearing the flag makes later finish() calls, including the destructor's, do nothing.
    m_appended = false;
}

// These free functions forward to the members with the same meaning.
std::optional<std::string_view> url_host(const Url& url) {
    return url.host();
}
std::string_view url_path(const Url& url) {
    return url.path();
}
std::optional<std::string_view> url_query(const Url& url) {
    return url.query();
}
void set_url_query(Url& url, std::optional<std::string_view> query) {
    url.set_query(query);
}
// The editor is moved out to the caller, so the URL is written back when the caller's editor
// finishes or is destroyed.
QueryEditor edit_url_query(Url& url) {
    return url.edit_query();
}
QueryEditor& append_query_pair(QueryEditor& editor, std::string_view key, std::string_view value) {
    return editor.append_pair(key, value);
}
void finish_url_query(QueryEditor& editor) {
    editor.finish();
}

}  // namespace zelo
