// WHATWG URL parsing, serialization and the few setters the program needs (query, fragment, query pairs).
// Url is a plain value: any thread may use its own copies. Owned by the URL module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zelo {

// Why parsing failed. The texts from url_error_text() are shown to users.
enum class UrlError {
    RelativeUrlWithoutBase,
    EmptyHost,
    InvalidPort,
    IdnaError,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithCannotBeABaseBase,
};

// "relative URL without a base", "empty host", ... (static text).
std::string_view url_error_text(UrlError error);

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class QueryEditor;
struct UrlRecord;

// A parsed URL: its serialization (href) plus the offsets of each component inside it.
class Url {
  public:
    const std::string& href() const { return m_href; }
    std::string_view scheme() const { return slice(0, m_scheme_end); }
    bool is_special() const;
    std::string_view username() const { return slice(m_username_begin, m_username_end); }
    std::string_view password() const { return slice(m_password_begin, m_password_end); }
    // Serialized host ("[::1]" for IPv6, "" for the empty host of "file:///"); nullopt when the URL has none.
    std::optional<std::string_view> host() const;
    HostKind host_kind() const { return m_host_kind; }
    // Nullopt when absent or equal to the scheme's default port.
    std::optional<uint16_t> port() const { return m_port; }
    std::optional<uint16_t> port_or_known_default() const;
    // Percent-encoded path ("/a/b"); an opaque path ("mailto:x" -> "x") as it is.
    std::string_view path() const { return slice(m_path_begin, m_path_end); }
    bool has_opaque_path() const { return m_opaque_path; }
    // Without the "?" / "#"; nullopt when absent, "" when the URL ends in a bare "?" / "#".
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;
    // ASCII serialization of the origin: "https://host:port", or "null" for an opaque origin.
    std::string origin() const;

    // The getters of the web's URL class (what conformance data is written against).
    std::string protocol() const;        // "https:"
    std::string host_with_port() const;  // "host:8080", "" when no host
    std::string hostname() const;        // "" when no host
    std::string port_text() const;       // "" when no port
    std::string search() const;          // "?q" or "" (also for a bare "?")
    std::string hash() const;            // "#f" or "" (also for a bare "#")

    // Replaces the query, percent-encoding it with the (special-)query set; nullopt removes "?" entirely.
    void set_query(std::optional<std::string_view> query);
    // Replaces the fragment, percent-encoding it with the fragment set; nullopt removes "#" entirely.
    void set_fragment(std::optional<std::string_view> fragment);
    // Appends form-encoded pairs to the query; see QueryEditor.
    QueryEditor edit_query();

    friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

  private:
    friend class QueryEditor;
    friend Url url_from_record(const UrlRecord& record);
    friend UrlRecord record_from_url(const Url& url);

    Url() = default;
    std::string_view slice(size_t begin, size_t end) const {
        return std::string_view(m_href).substr(begin, end - begin);
    }
    // Sets the query to text that is already percent-encoded.
    void replace_query_encoded(std::optional<std::string_view> encoded);

    static constexpr size_t kAbsent = static_cast<size_t>(-1);

    std::string m_href;
    size_t m_scheme_end = 0;  // index of the ':' after the scheme
    size_t m_username_begin = 0;
    size_t m_username_end = 0;
    size_t m_password_begin = 0;
    size_t m_password_end = 0;
    size_t m_host_begin = 0;
    size_t m_host_end = 0;
    size_t m_path_begin = 0;
    size_t m_path_end = 0;
    size_t m_query_begin = kAbsent;     // first byte after '?'
    size_t m_fragment_begin = kAbsent;  // first byte after '#'
    HostKind m_host_kind = HostKind::None;
    std::optional<uint16_t> m_port;
    bool m_opaque_path = false;
};

// Parses `input` as an absolute URL.
Expected<Url, UrlError> parse_url(std::string_view input);
// Parses `input` against `base` (relative references such as "../x", "?q", "//host/").
Expected<Url, UrlError> parse_url(std::string_view input, const Url& base);

// Appends application/x-www-form-urlencoded pairs to a URL's query, leaving the existing query text as it is:
// "&" goes before each new pair when the query is not empty, "?" is created when the URL had none, the
// fragment stays last. The URL is written back by finish() or, failing that, by the destructor.
// Holds a reference to the URL: the URL must outlive the editor.
class QueryEditor {
  public:
    explicit QueryEditor(Url& url);
    QueryEditor(QueryEditor&& other) noexcept;
    QueryEditor(const QueryEditor&) = delete;
    QueryEditor& operator=(const QueryEditor&) = delete;
    QueryEditor& operator=(QueryEditor&&) = delete;
    ~QueryEditor();

    QueryEditor& append_pair(std::string_view key, std::string_view value);
    // Writes the query back into the URL (only when a pair was appended). Later calls do nothing.
    void finish();

  private:
    Url* m_url;
    std::string m_query;
    bool m_appended = false;
};

// Free-function spellings of the same operations.
std::optional<std::string_view> url_host(const Url& url);
std::string_view url_path(const Url& url);
std::optional<std::string_view> url_query(const Url& url);
void set_url_query(Url& url, std::optional<std::string_view> query);
QueryEditor edit_url_query(Url& url);
QueryEditor& append_query_pair(QueryEditor& editor, std::string_view key, std::string_view value);
void finish_url_query(QueryEditor& editor);

// Default port of a special scheme ("http" -> 80, "file" -> none).
std::optional<uint16_t> default_port_for_scheme(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace zelo
