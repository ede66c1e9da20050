// The basic URL parser state machine of the WHATWG URL standard, run on UTF-8 bytes: every decision is made
// on ASCII characters, and non-ASCII bytes are only ever copied or percent-encoded, byte by byte.
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/url_host.hpp"
#include "base/url_percent.hpp"
#include "base/url_record.hpp"

namespace zelo {
namespace {

// One value per state of the WHATWG basic URL parser; m_state holds the current one and step()
// dispatches on it.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// "End of input" for Parser::c(); bytes are returned as 0-255, so a NUL byte is not mistaken for the end.
constexpr int kEof = -1;

// Percent-encodes one input byte onto `out`.
void append_encoded_byte(std::string& out, int ch, PercentEncodeSet set) {
    const char byte = static_cast<char>(ch);
    append_percent_encoded(out, std::string_view(&byte, 1), set);
}

char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// "C:" or "C|"; normalized means "C:" only.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2)))
        return false;
    // The drive must be followed by the end or by a path, query or fragment delimiter: "C:/x"
    // starts with one, "C:x" does not.
    return text.size() == 2 || text[2] == '/' || text[2] == '\\' || text[2] == '?' || text[2] == '#';
}

bool is_single_dot_segment(std::string_view s) {
    // Compared on the encoded segment buffer, so "%2e" and "%2E" count as dots just like ".".
    return s == "." || ascii_iequals(s, "%2e");
}
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// Removes the last path segment, except that a lone drive letter of a file URL stays ("file:///C:/.." is
// "file:///C:/").
void shorten_path(UrlRecord& url) {
    if (url.scheme == "file" && url.segments.size() == 1 &&
        is_normalized_windows_drive_letter(url.segments[0])) {
        return;
    }
    if (!url.segments.empty())
        url.segments.pop_back();
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go (pasted URLs often wrap).
std::string clean_input(std::string_view input) {
    size_t begin = 0;
    size_t end = input.size();
    // Every byte up to 0x20 counts at the ends, which covers all C0 controls and the space. Bytes
    // of multi-byte UTF-8 are at least 0x80 and are never trimmed.
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        // Only tab, LF and CR are removed from the middle; other controls stay for the states to
        // handle.
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r')
            out.push_back(input[i]);
    }
    // Invalid UTF-8 becomes U+FFFD, as the standard parses code points.
    if (!is_valid_utf8(out))
        out = utf8_replace_invalid(out);
    return out;
}

// Runs one parse: it holds the cleaned input, the optional base record and the record being built,
// and moves m_pointer over the input one byte per step. run() does not reset any field, so a
// Parser serves one parse.
class Parser {
  public:
    Parser(std::string input, const UrlRecord* base) : m_input(std::move(input)), m_base(base) {}

    Expected<UrlRecord, UrlError> run();

  private:
    // run() increments past any -1 before the next step, so c() only sees positions from 0 to
    // size.
    int c() const { return m_pointer < size() ? static_cast<unsigned char>(m_input[m_pointer]) : kEof; }
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(m_input.size()); }
    // The input after the current character.
    std::string_view remaining() const {
        const std::ptrdiff_t from = m_pointer + 1;
        if (from >= size())
            return {};
        return std::string_view(m_input).substr(static_cast<size_t>(from));
    }
    std::string_view rest_from_pointer() const {
        if (m_pointer >= size())
            return {};
        return std::string_view(m_input).substr(static_cast<size_t>(m_pointer));
    }
    bool is_special_backslash(int ch) const { return m_special && ch == '\\'; }
    bool ends_authority(int ch) const {
        return ch == kEof || ch == '/' || ch == '?' || ch == '#' || is_special_backslash(ch);
    }
    // Reached only from the Relative and RelativeSlash states, and those are entered only when
    // m_base is non-null.
    void copy_base_authority() {
        m_url.username = m_base->username;
        m_url.password = m_base->password;
        m_url.host = m_base->host;
        m_url.port = m_base->port;
    }

    // One step per state; each returns an error to stop the parse.
    std::optional<UrlError> step();
    std::optional<UrlError> scheme_state();
    std::optional<UrlError> no_scheme_state();
    void relative_state();
    std::optional<UrlError> authority_state();
    std::optional<UrlError> host_state();
    std::optional<UrlError> port_state();
    void file_state();
    void file_slash_state();
    std::optional<UrlError> file_host_state();
    void path_start_state();
    void path_state();
    void opaque_path_state();
    void query_state();

    std::string m_input;
    const UrlRecord* m_base;
    UrlRecord m_url;
    State m_state = State::SchemeStart;
    std::ptrdiff_t m_pointer = 0;
    // Text of the component being read; its meaning depends on the state (scheme, authority, host,
    // port digits, path segment, query). Each state that finishes a component clears it.
    std::string m_buffer;
    // Whether the scheme is special. It is set once the scheme is known and decides backslash
    // handling, host syntax and query encoding.
    bool m_special = false;
    // Set at the first '@' of the authority. Later '@'s are folded into the userinfo, and an empty
    // host after one fails.
    bool m_at_sign_seen = false;
    // True between '[' and ']' in the host, so the colons of an IPv6 address do not start the
    // port.
    bool m_inside_brackets = false;
    // Set at the first ':' of the userinfo; bytes after it, even across later '@'s, go to the
    // password.
    bool m_password_token_seen = false;
    // Numeric value of the port digits read so far; port_state keeps it within 0-65535.
    uint32_t m_port_value = 0;
};

Expected<UrlRecord, UrlError> Parser::run() {
    // Each step consumes the current character; "pointer -= 1" in the standard is m_pointer-- before the ++.
    while (true) {
        if (const auto error = step())
            return make_unexpected(*error);
        if (m_pointer >= size())
            break;
        ++m_pointer;
    }
    return std::move(m_url);
}

std::optional<UrlError> Parser::step() {
    const int ch = c();
    switch (m_state) {
        case State::SchemeStart:
            // An input that is empty or starts with a non-letter has no scheme and is read again
            // as a relative reference.
            if (is_ascii_alpha(ch)) {
                m_buffer.push_back(to_lower(static_cast<char>(ch)));
                m_state = State::Scheme;
            } else {
                m_state = State::NoScheme;
                // Going to -1 is fine: run() increments before the next step, so NoScheme sees the
                // first byte again.
                --m_pointer;
            }
            return std::nullopt;
        case State::Scheme:
            return scheme_state();
        case State::NoScheme:
            return no_scheme_state();
        case State::SpecialRelativeOrAuthority:
            if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
                m_state = State::SpecialAuthorityIgnoreSlashes;
                ++m_pointer;
            } else {
                m_state = State::Relative;
                --m_pointer;
            }
            return std::nullopt;
        case State::PathOrAuthority:
            // After "scheme:/", a second '/' starts an authority; otherwise the path begins at the
            // byte after the first '/'.
            if (ch == '/') {
                m_state = State::Authority;
            } else {
                m_state = State::Path;
                --m_pointer;
            }
            return std::nullopt;
        case State::Relative:
            relative_state();
            return std::nullopt;
        case State::RelativeSlash:
            // Special URLs treat '\' as '/'. "//host" names a new authority, while a single slash
            // keeps the base's authority and starts an absolute path.
            if (m_special && (ch == '/' || ch == '\\')) {
                m_state = State::SpecialAuthorityIgnoreSlashes;
            } else if (ch == '/') {
                m_state = State::Authority;
            } else {
                copy_base_authority();
                m_state = State::Path;
                --m_pointer;
            }
            return std::nullopt;
        case State::SpecialAuthoritySlashes:
            m_state = State::SpecialAuthorityIgnoreSlashes;
            // Missing slashes are tolerated: "http:example.com" still reaches Authority, and "//"
            // is consumed only when both slashes are there.
            if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
                ++m_pointer;
            } else {
                --m_pointer;
            }
            return std::nullopt;
        case State::SpecialAuthorityIgnoreSlashes:
            if (ch != '/' && ch != '\\') {
                m_state = State::Authority;
                --m_pointer;
            }
            return std::nullopt;
        case State::Authority:
            return authority_state();
        case State::Host:
            return host_state();
        case State::Port:
            return port_state();
        case State::File:
            file_state();
            return std::nullopt;
        case State::FileSlash:
            file_slash_state();
            return std::nullopt;
        case State::FileHost:
            return file_host_state();
        case State::PathStart:
            path_start_state();
            return std::nullopt;
        case State::Path:
            path_state();
            return std::nullopt;
        case State::OpaquePath:
            opaque_path_state();
            return std::nullopt;
        case State::Query:
            query_state();
            return std::nullopt;
        case State::Fragment:
            // Fragment bytes are encoded one at a time as they arrive. Every transition into this
            // state first sets the fragment to an empty string.
            if (ch != kEof)
                append_encoded_byte(*m_url.fragment, ch, PercentEncodeSet::Fragment);
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<UrlError> Parser::scheme_state() {
    const int ch = c();
    // Scheme bytes are lower-cased as they are collected, so "HTTP:" and "http:" give the same
    // scheme.
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
        m_buffer.push_back(to_lower(static_cast<char>(ch)));
        return std::nullopt;
    }
    if (ch != ':') {
        // Not a scheme after all: start over, reading the input as a relative reference.
        m_buffer.clear();
        m_state = State::NoScheme;
        // Set to -1 so that, after run()'s increment, NoScheme starts again from the first byte:
        // "a b:c" is then read as relative.
        m_pointer = -1;
        return std::nullopt;
    }
    m_url.scheme = std::move(m_buffer);
    m_buffer.clear();
    m_special = is_special_scheme(m_url.scheme);
    if (m_url.scheme == "file") {
        m_state = State::File;
    } else if (m_special && m_base != nullptr && m_base->scheme == m_url.scheme) {
        m_state = State::SpecialRelativeOrAuthority;
    } else if (m_special) {
        m_state = State::SpecialAuthoritySlashes;
    } else if (!remaining().empty() && remaining()[0] == '/') {
        m_state = State::PathOrAuthority;
        ++m_pointer;
    } else {
        m_url.opaque_path = true;
        m_state = State::OpaquePath;
    }
    return std::nullopt;
}

std::optional<UrlError> Parser::no_scheme_state() {
    const int ch = c();
    if (m_base == nullptr)
        return UrlError::RelativeUrlWithoutBase;
    if (m_base->opaque_path) {
        // A base with an opaque path can only take a fragment-only reference. That reference
        // copies the base's path and query and starts a new fragment; the '#' is consumed, not
        // read again.
        if (ch != '#')
            return UrlError::RelativeUrlWithCannotBeABaseBase;
        m_url.scheme = m_base->scheme;
        m_special = is_special_scheme(m_url.scheme);
        m_url.opaque_path = true;
        m_url.opaque = m_base->opaque;
        m_url.query = m_base->query;
        m_url.fragment = std::string();
        m_state = State::Fragment;
        return std::nullopt;
    }
    // File bases go to File so that drive letters are honored, all other bases go to Relative; the
    // current byte is read again.
    m_state = m_base->scheme == "file" ? State::File : State::Relative;
    --m_pointer;
    return std::nullopt;
}

void Parser::relative_state() {
    const int ch = c();
    m_url.scheme = m_base->scheme;
    m_special = is_special_scheme(m_url.scheme);
    if (ch == '/' || is_special_backslash(ch)) {
        m_state = State::RelativeSlash;
        return;
    }
    copy_base_authority();
    m_url.segments = m_base->segments;
    m_url.query = m_base->query;
    // From here the reference shares the base's authority, path and query. A "?" replaces only the
    // query, a "#" keeps the query and sets a fragment, and the empty reference keeps all three
    // without a fragment.
    if (ch == '?') {
        m_url.query = std::string();
        m_state = State::Query;
    } else if (ch == '#') {
        m_url.fragment = std::string();
        m_state = State::Fragment;
    } else if (ch != kEof) {
        m_url.query.reset();
        shorten_path(m_url);
        m_state = State::Path;
        --m_pointer;
    }
}

std::optional<UrlError> Parser::authority_state() {
    const int ch = c();
    if (ch == '@') {
        // Everything before the last "@" is userinfo; earlier "@"s belong to it, encoded.
        if (m_at_sign_seen)
            m_buffer.insert(0, "%40");
        // With "a@b@c" the first '@' moves "a" into the username and the second adds "%40b", so
        // the username is "a%40b" and "c" is left for the host.
        m_at_sign_seen = true;
        // After the first ':' every later byte, further ':'s included, goes to the password; that
        // first ':' itself is dropped.
        for (const char b : m_buffer) {
            if (b == ':' && !m_password_token_seen) {
                m_password_token_seen = true;
                continue;
            }
            std::string& target = m_password_token_seen ? m_url.password : m_url.username;
            append_percent_encoded(target, std::string_view(&b, 1), PercentEncodeSet::Userinfo);
        }
        m_buffer.clear();
    } else if (ends_authority(ch)) {
        if (m_at_sign_seen && m_buffer.empty())
            return UrlError::EmptyHost;
        // Rewinds to just before the buffered text so that Host reads it again. For "u@h/" at the
        // '/', the buffer is "h" and the pointer steps back two bytes to the '@'; without an '@'
        // the whole authority is read again.
        m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
        m_buffer.clear();
        m_state = State::Host;
    } else {
        m_buffer.push_back(static_cast<char>(ch));
    }
    return std::nullopt;
}

std::optional<UrlError> Parser::host_state() {
    const int ch = c();
    const HostSyntax syntax = m_special ? HostSyntax::Special : HostSyntax::Opaque;
    if (ch == ':' && !m_inside_brackets) {
        if (m_buffer.empty())
            return UrlError::EmptyHost;
        auto host = parse_host(m_buffer, syntax);
        if (!host)
            return host.error();
        m_url.host = std::move(*host);
        m_buffer.clear();
        m_state = State::Port;
    } else if (ends_authority(ch)) {
        --m_pointer;
        if (m_special && m_buffer.empty())
            return UrlError::EmptyHost;
        auto host = parse_host(m_buffer, syntax);
        if (!host)
            return host.error();
        m_url.host = std::move(*host);
        m_buffer.clear();
        m_state = State::PathStart;
    } else {
        if (ch == '[')
            m_inside_brackets = true;
        if (ch == ']')
            m_inside_brackets = false;
        m_buffer.push_back(static_cast<char>(ch));
    }
    return std::nullopt;
}

std::optional<UrlError> Parser::port_state() {
    const int ch = c();
    if (is_ascii_digit(ch)) {
        // Leading zeros are allowed, so the value (not the digit count) is what must stay in range.
        m_port_value = m_port_value * 10 + static_cast<uint32_t>(ch - '0');
        // The check runs on every digit, so m_port_value never goes above 655359 and cannot
        // overflow.
        if (m_port_value > 65535)
            return UrlError::InvalidPort;
        m_buffer.push_back(static_cast<char>(ch));
        return std::nullopt;
    }
    if (!ends_authority(ch))
        return UrlError::InvalidPort;
    if (!m_buffer.empty()) {
        const auto port = static_cast<uint16_t>(m_port_value);
        if (default_port_for_scheme(m_url.scheme) == port) {
            m_url.port.reset();
        } else {
            m_url.port = port;
        }
        m_buffer.clear();
    }
    m_state = State::PathStart;
    --m_pointer;
    return std::nullopt;
}

void Parser::file_state() {
    const int ch = c();
    m_url.scheme = "file";
    m_special = true;
    // The host starts empty; only a "//" authority or a file base can give it another value.
    m_url.host = UrlHost{HostKind::Empty, ""};
    if (ch == '/' || ch == '\\') {
        m_state = State::FileSlash;
        return;
    }
    // Without a file base, "file:x" keeps the empty host and takes x as its path.
    if (m_base != nullptr && m_base->scheme == "file") {
        m_url.host = m_base->host;
        m_url.segments = m_base->segments;
        m_url.query = m_base->query;
        if (ch == '?') {
            m_url.query = std::string();
            m_state = State::Query;
        } else if (ch == '#') {
            m_url.fragment = std::string();
            m_state = State::Fragment;
        } else if (ch != kEof) {
            m_url.query.reset();
            // A drive letter starts a new absolute path rather than resolving against the base's.
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
                shorten_path(m_url);
            } else {
                m_url.segments.clear();
            }
            m_state = State::Path;
            --m_pointer;
        }
        return;
    }
    m_state = State::Path;
    --m_pointer;
}

void Parser::file_slash_state() {
    const int ch = c();
    if (ch == '/' || ch == '\\') {
        m_state = State::FileHost;
        return;
    }
    if (m_base != nullptr && m_base->scheme == "file") {
        m_url.host = m_base->host;
        // "file:/x" against "file:///C:/y" keeps the drive: drives behave like roots, not like hosts.
        if (!starts_with_windows_drive_letter(rest_from_pointer()) && !m_base->segments.empty() &&
            is_normalized_windows_drive_letter(m_base->segments[0])) {
            m_url.segments.push_back(m_base->segments[0]);
        }
    }
    m_state = State::Path;
    --m_pointer;
}

std::optional<UrlError> Parser::file_host_state() {
    const int ch = c();
    if (ch != kEof && ch != '/' && ch != '\\' && ch != '?' && ch != '#') {
        m_buffer.push_back(static_cast<char>(ch));
        return std::nullopt;
    }
    --m_pointer;
    if (is_windows_drive_letter(m_buffer)) {
        // "file://C:/" is a drive, not a host; the buffer is kept and becomes the first path segment.
        m_state = State::Path;
    } else if (m_buffer.empty()) {
        m_url.host = UrlHost{HostKind::Empty, ""};
        m_state = State::PathStart;
    } else {
        // File URLs have no port; "file://h:1/" fails on the ':' either way, and this says why.
        if (m_buffer.front() != '[' && m_buffer.find(':') != std::string::npos)
            return UrlError::InvalidPort;
        auto host = parse_host(m_buffer, HostSyntax::Special);
        if (!host)
            return host.error();
        // The check runs after IDNA lower-casing, so "LOCALHOST" also becomes the empty host.
        if (host->kind == HostKind::Domain && host->text == "localhost")
            *host = UrlHost{HostKind::Empty, ""};
        m_url.host = std::move(*host);
        m_buffer.clear();
        m_state = State::PathStart;
    }
    return std::nullopt;
}

void Parser::path_start_state() {
    const int ch = c();
    // Special paths always have a first segment: a missing '/' is implied, and the byte is read
    // again as path text.
    if (m_special) {
        m_state = State::Path;
        if (ch != '/' && ch != '\\')
            --m_pointer;
    } else if (ch == '?') {
        m_url.query = std::string();
        m_state = State::Query;
    } else if (ch == '#') {
        m_url.fragment = std::string();
        m_state = State::Fragment;
    } else if (ch != kEof) {
        m_state = State::Path;
        if (ch != '/')
            --m_pointer;
    }
}

void Parser::path_state() {
    const int ch = c();
    const bool slash = ch == '/' || is_special_backslash(ch);
    if (ch != kEof && !slash && ch != '?' && ch != '#') {
        // Segment bytes are encoded as they arrive, so the dot-segment tests below see encoded
        // text.
        append_encoded_byte(m_buffer, ch, PercentEncodeSet::Path);
        return;
    }
    // "/a/b/.." becomes the segments [a, ""], which serialize as "/a/".
    if (is_double_dot_segment(m_buffer)) {
        shorten_path(m_url);
        // "/a/.." is "/", not "": the path keeps a trailing empty segment unless more follows.
        if (!slash)
            m_url.segments.emplace_back();
    } else if (is_single_dot_segment(m_buffer)) {
        // A single dot adds nothing, except that a final one leaves an empty last segment: "/a/."
        // is "/a/".
        if (!slash)
            m_url.segments.emplace_back();
    } else {
        // Only the first segment of a file path is a drive, and its '|' is normalized to ':'.
        if (m_url.scheme == "file" && m_url.segments.empty() && is_windows_drive_letter(m_buffer)) {
            m_buffer[1] = ':';
        }
        m_url.segments.push_back(std::move(m_buffer));
    }
    m_buffer.clear();
    if (ch == '?') {
        m_url.query = std::string();
        m_state = State::Query;
    } else if (ch == '#') {
        m_url.fragment = std::string();
        m_state = State::Fragment;
    }
}

void Parser::opaque_path_state() {
    const int ch = c();
    if (ch == '?') {
        m_url.query = std::string();
        m_state = State::Query;
    } else if (ch == '#') {
        m_url.fragment = std::string();
        m_state = State::Fragment;
    } else if (ch == ' ') {
        // A space right before "?" or "#" is encoded so that removing the query or fragment later never
        // leaves a path ending in a space (which a re-parse would strip).
        const std::string_view rest = remaining();
        const bool before_query_or_fragment = !rest.empty() && (rest[0] == '?' || rest[0] == '#');
        m_url.opaque += before_query_or_fragment ? "%20" : " ";
    } else if (ch != kEof) {
        append_encoded_byte(m_url.opaque, ch, PercentEncodeSet::C0Control);
    }
}

void Parser::query_state() {
    const int ch = c();
    // Query bytes are collected whole and encoded together once '#' or the end of input arrives.
    if (ch != kEof && ch != '#') {
        m_buffer.push_back(static_cast<char>(ch));
        return;
    }
    // "'" is encoded in special URLs' queries only: servers of special schemes have long treated it as a
    // delimiter.
    append_percent_encoded(*m_url.query, m_buffer,
                           m_special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
    m_buffer.clear();
    if (ch == '#') {
        m_url.fragment = std::string();
        m_state = State::Fragment;
    }
}

}  // namespace

// Cleans the input and runs one Parser over it. With a null base, any input without a scheme fails
// with RelativeUrlWithoutBase.
Expected<UrlRecord, UrlError> parse_url_record(std::string_view input, const UrlRecord* base) {
    Parser parser(clean_input(input), base);
    return parser.run();
}

}  // namespace zelo
