#include "base/url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zelo {
namespace {

using nlohmann::json;

std::string conformance_data_path() {
    const char* from_env = std::getenv("URLTESTDATA");
    if (from_env != nullptr && *from_env != '\0')
        return from_env;
    return ZELO_SOURCE_DIR "/../shared/testdata/urltestdata.json";
}

// JSON text of a string, for messages; never throws, whatever the bytes.
std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string string_field(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Parses input against base the way the web's `new URL(input, base)` does: the base is parsed first, and a
// base that fails makes the whole parse fail.
Expected<Url, UrlError> parse_with_optional_base(const std::string& input, const json& base) {
    if (!base.is_string())
        return parse_url(input);
    const auto base_url = parse_url(base.get<std::string>());
    if (!base_url)
        return make_unexpected(base_url.error());
    return parse_url(input, *base_url);
}

// Empty when the case passes, otherwise a line saying what differs.
std::string check_case(const json& entry) {
    const std::string input = string_field(entry, "input");
    const json base = entry.contains("base") ? entry["base"] : json();
    const auto parsed = parse_with_optional_base(input, base);
    std::ostringstream problem;
    problem << "input " << quoted(input) << " base "
            << base.dump(-1, ' ', false, json::error_handler_t::replace) << ": ";
    const bool expect_failure =
        entry.contains("failure") && entry["failure"].is_boolean() && entry["failure"].get<bool>();
    if (expect_failure) {
        if (!parsed)
            return {};
        problem << "parsed as " << quoted(parsed->href()) << " but must fail";
        return problem.str();
    }
    if (!parsed) {
        problem << "failed with \"" << url_error_text(parsed.error()) << "\", expected "
                << quoted(string_field(entry, "href"));
        return problem.str();
    }
    const Url& url = *parsed;
    const std::pair<const char*, std::string> fields[] = {
        {"href", url.href()},
        {"protocol", url.protocol()},
        {"username", std::string(url.username())},
        {"password", std::string(url.password())},
        {"host", url.host_with_port()},
        {"hostname", url.hostname()},
        {"port", url.port_text()},
        {"pathname", std::string(url.path())},
        {"search", url.search()},
        {"hash", url.hash()},
        {"origin", url.origin()},
    };
    bool ok = true;
    for (const auto& [key, actual] : fields) {
        if (!entry.contains(key))
            continue;
        const std::string expected = string_field(entry, key);
        if (expected != actual) {
            problem << key << " is " << quoted(actual) << ", expected " << quoted(expected) << "; ";
            ok = false;
        }
    }
    return ok ? std::string() : problem.str();
}

TEST(UrlConformance, EveryCaseOfUrlTestData) {
    const std::string path = conformance_data_path();
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "cannot open the URL conformance data " << path
                      << " (set URLTESTDATA to the path of urltestdata.json)";
    const json data = json::parse(file, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(data.is_discarded()) << path << " is not valid JSON";
    ASSERT_TRUE(data.is_array()) << path << " is not a JSON array";

    size_t total = 0;
    std::vector<std::string> failures;
    for (const auto& entry : data) {
        if (!entry.is_object())
            continue;  // strings are comments
        ++total;
        std::string problem = check_case(entry);
        if (!problem.empty())
            failures.push_back(std::move(problem));
    }
    std::cout << "urltestdata: " << (total - failures.size()) << "/" << total << " cases pass (" << path
              << ")\n";
    EXPECT_GT(total, 0u) << path << " holds no cases";
    for (const auto& failure : failures) {
        ADD_FAILURE() << failure;
    }
}

struct ErrorCase {
    const char* name;
    std::string input;
    std::optional<std::string> base;
    UrlError error;
    const char* text;
};

TEST(UrlParse, FailuresCarryTheClosestErrorText) {
    const ErrorCase cases[] = {
        {"path without base", "/login", std::nullopt, UrlError::RelativeUrlWithoutBase,
         "relative URL without a base"},
        {"no scheme at all", "example.com", std::nullopt, UrlError::RelativeUrlWithoutBase,
         "relative URL without a base"},
        {"special URL with no host", "http://", std::nullopt, UrlError::EmptyHost, "empty host"},
        {"credentials but no host", "https://user:pw@/x", std::nullopt, UrlError::EmptyHost, "empty host"},
        {"port but no host", "http://:80/", std::nullopt, UrlError::EmptyHost, "empty host"},
        {"port above 65535", "http://h:65536/", std::nullopt, UrlError::InvalidPort, "invalid port number"},
        {"port with letters", "http://h:8a/", std::nullopt, UrlError::InvalidPort, "invalid port number"},
        {"port on a file URL", "file://h:1/", std::nullopt, UrlError::InvalidPort, "invalid port number"},
        {"empty A-label", "http://xn--/", std::nullopt, UrlError::IdnaError,
         "invalid international domain name"},
        {"replacement character", "https://\xEF\xBF\xBD/", std::nullopt, UrlError::IdnaError,
         "invalid international domain name"},
        {"mixed-direction label", "http://1a.\xD7\x90/", std::nullopt, UrlError::IdnaError,
         "invalid international domain name"},
        {"IPv4 part above 255", "http://1.2.3.256/", std::nullopt, UrlError::InvalidIpv4Address,
         "invalid IPv4 address"},
        {"IPv4 number above 2^32", "http://4294967296/", std::nullopt, UrlError::InvalidIpv4Address,
         "invalid IPv4 address"},
        {"five IPv4 parts", "http://1.2.3.4.5/", std::nullopt, UrlError::InvalidIpv4Address,
         "invalid IPv4 address"},
        {"last label looks like a number", "http://a.0x/", std::nullopt, UrlError::InvalidIpv4Address,
         "invalid IPv4 address"},
        {"unclosed bracket", "http://[::1/", std::nullopt, UrlError::InvalidIpv6Address,
         "invalid IPv6 address"},
        {"two compressions", "http://[1::2::3]/", std::nullopt, UrlError::InvalidIpv6Address,
         "invalid IPv6 address"},
        {"IPv6 in an opaque host", "sc://[x]/", std::nullopt, UrlError::InvalidIpv6Address,
         "invalid IPv6 address"},
        {"forbidden code point", "http://a<b/", std::nullopt, UrlError::InvalidDomainCharacter,
         "invalid domain character"},
        {"percent-encoded NUL", "http://ho%00st/", std::nullopt, UrlError::InvalidDomainCharacter,
         "invalid domain character"},
        {"space in an opaque host", "sc://a b/", std::nullopt, UrlError::InvalidDomainCharacter,
         "invalid domain character"},
        {"relative against mailto:", "x", "mailto:someone@example.com",
         UrlError::RelativeUrlWithCannotBeABaseBase, "relative URL with a cannot-be-a-base base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Expected<Url, UrlError> result = make_unexpected(UrlError::EmptyHost);
        if (c.base) {
            const auto base = parse_url(*c.base);
            ASSERT_TRUE(base);
            result = parse_url(c.input, *base);
        } else {
            result = parse_url(c.input);
        }
        ASSERT_FALSE(result) << "parsed as " << result->href();
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(url_error_text(result.error()), c.text);
    }
}

struct ComponentCase {
    const char* name;
    std::string input;
    std::string href;
    std::optional<std::string> host;
    HostKind host_kind;
    std::optional<uint16_t> port;
    std::optional<uint16_t> port_or_default;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string origin;
};

TEST(UrlParse, ComponentsOfTheSerialization) {
    const ComponentCase cases[] = {
        {"default port dropped, dot segments resolved", "HTTPS://Example.COM:443/a/./b/../c?x=1#top",
         "https://example.com/a/c?x=1#top", "example.com", HostKind::Domain, std::nullopt, 443, "/a/c", "x=1",
         "top", "https://example.com"},
        {"explicit port kept", "http://h.test:8080", "http://h.test:8080/", "h.test", HostKind::Domain, 8080,
         8080, "/", std::nullopt, std::nullopt, "http://h.test:8080"},
        {"IPv4 from hex and a short form", "http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4,
         std::nullopt, 80, "/", std::nullopt, std::nullopt, "http://127.0.0.1"},
        {"IPv6 with embedded IPv4", "http://[::FFFF:192.168.0.1]:81/", "http://[::ffff:c0a8:1]:81/",
         "[::ffff:c0a8:1]", HostKind::Ipv6, 81, 81, "/", std::nullopt, std::nullopt,
         "http://[::ffff:c0a8:1]:81"},
        {"IPv6 longest zero run compressed", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/",
         "[1:0:0:2::3]", HostKind::Ipv6, std::nullopt, 80, "/", std::nullopt, std::nullopt,
         "http://[1:0:0:2::3]"},
        {"file drive letter", "file:///C|/dir/../x.txt", "file:///C:/x.txt", "", HostKind::Empty,
         std::nullopt, std::nullopt, "/C:/x.txt", std::nullopt, std::nullopt, "null"},
        {"file localhost is the empty host", "file://LOCALHOST/etc", "file:///etc", "", HostKind::Empty,
         std::nullopt, std::nullopt, "/etc", std::nullopt, std::nullopt, "null"},
        {"opaque path", "mailto:Someone@Example.com?subject=hi", "mailto:Someone@Example.com?subject=hi",
         std::nullopt, HostKind::None, std::nullopt, std::nullopt, "Someone@Example.com", "subject=hi",
         std::nullopt, "null"},
        {"opaque host keeps case and escapes", "sc://H%41st/p", "sc://H%41st/p", "H%41st", HostKind::Opaque,
         std::nullopt, std::nullopt, "/p", std::nullopt, std::nullopt, "null"},
        {"non-special empty host", "sc://", "sc://", "", HostKind::Empty, std::nullopt, std::nullopt, "",
         std::nullopt, std::nullopt, "null"},
        {"bare ? and # are empty, not absent", "http://a/?#", "http://a/?#", "a", HostKind::Domain,
         std::nullopt, 80, "/", "", "", "http://a"},
        {"query keeps %, encodes ' in special URLs", "http://a/?%zz'x y", "http://a/?%zz%27x%20y", "a",
         HostKind::Domain, std::nullopt, 80, "/", "%zz%27x%20y", std::nullopt, "http://a"},
        {"blob origin is its inner URL's", "blob:https://a.test:444/uuid", "blob:https://a.test:444/uuid",
         std::nullopt, HostKind::None, std::nullopt, std::nullopt, "https://a.test:444/uuid", std::nullopt,
         std::nullopt, "https://a.test:444"},
        {"international host",
         "https://B\xC3\xBC"
         "cher.example/",
         "https://xn--bcher-kva.example/", "xn--bcher-kva.example", HostKind::Domain, std::nullopt, 443, "/",
         std::nullopt, std::nullopt, "https://xn--bcher-kva.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url) << url_error_text(url.error());
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->host_kind(), c.host_kind);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->port_or_known_default(), c.port_or_default);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
        EXPECT_EQ(url->origin(), c.origin);
        EXPECT_EQ(url->has_opaque_path(),
                  c.host_kind == HostKind::None && !c.path.empty() && c.path[0] != '/');
    }
}

TEST(UrlParse, CredentialsAreSplitAtTheFirstColonAndTheLastAt) {
    const auto url = parse_url("https://us@er:p:w@d@host/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->username(), "us%40er");
    EXPECT_EQ(url->password(), "p%3Aw%40d");
    EXPECT_EQ(url->host(), "host");
    EXPECT_EQ(url->href(), "https://us%40er:p%3Aw%40d@host/");
}

struct RelativeCase {
    const char* name;
    std::string base;
    std::string input;
    std::string href;
};

TEST(UrlParse, RelativeReferencesResolveAgainstTheBase) {
    const RelativeCase cases[] = {
        {"sibling", "http://h/a/b/c", "d", "http://h/a/b/d"},
        {"parent with query", "http://h/a/b/c", "../d?q", "http://h/a/d?q"},
        {"too many parents stop at the root", "http://h/a", "../../../x", "http://h/x"},
        {"query only keeps the path", "http://h/a/b?old#f", "?new", "http://h/a/b?new"},
        {"fragment only keeps the query", "http://h/a?q#old", "#new", "http://h/a?q#new"},
        {"scheme-relative", "https://h/a", "//other:8443/p", "https://other:8443/p"},
        {"backslash is a slash in special URLs", "http://h/a/b", "\\x\\y", "http://h/x/y"},
        {"fragment against an opaque path", "mailto:a@b", "#f", "mailto:a@b#f"},
        {"absolute input ignores the base", "http://h/a", "https://other/", "https://other/"},
        {"file drive letter of the base is kept", "file:///C:/dir/f", "/x", "file:///C:/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto base = parse_url(c.base);
        ASSERT_TRUE(base);
        const auto url = parse_url(c.input, *base);
        ASSERT_TRUE(url) << url_error_text(url.error());
        EXPECT_EQ(url->href(), c.href);
    }
}

std::string repeated(std::string_view text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

struct IdnaCase {
    const char* name;
    std::string host;
    std::optional<std::string> ascii;  // nullopt: must fail
};

// Beyond the conformance data: the places where libidn2 alone would differ from UTS 46 as URLs use it.
// Expected values agree with ICU's UTS 46 with the same options.
TEST(UrlParse, InternationalDomainNamesFollowUts46) {
    const IdnaCase cases[] = {
        {"symbol (IDNA2008 disallows it)", "\xE2\x98\x83.net", "xn--n3h.net"},
        {"emoji", "\xF0\x9F\x91\x8D.example", "xn--yp8h.example"},
        {"symbol composed with U+0338", "=\xCC\xB8.com", "xn--1ch.com"},
        {"leading hyphen", "-\xC3\xBC.com", "xn----eha.com"},
        {"trailing hyphen", "\xC3\xBC-.com", "xn----dha.com"},
        {"hyphens in positions 3 and 4", "ab--\xC3\xBC.com", "xn--ab---3ra.com"},
        {"ASCII punctuation next to non-ASCII", "\xC3\xBC_x.com", "xn--_x-wka.com"},
        {"fraction maps to 1, fraction slash, 2", "\xC2\xBD.com", "xn--12-c6t.com"},
        {"full-width letters and dollar",
         "\xEF\xBD\x81\xEF\xBC\x84"
         "b.\xC3\xBC",
         "a$b.xn--tda"},
        {"roman numeral maps to ASCII", "\xE2\x85\xAB.com", "xii.com"},
        {"sharp s is kept (non-transitional)", "FA\xC3\x9F.de", "xn--fa-hia.de"},
        {"valid A-label is lower-cased", "XN--ZCA.com", "xn--zca.com"},
        {"A-label of a symbol", "a.xn--n3h", "a.xn--n3h"},
        {"A-label decoding to upper case", "xn--wca", std::nullopt},
        {"A-label decoding to ASCII only", "xn--abc-", std::nullopt},
        {"A-label of a mapped character", "xn--aa-qda", std::nullopt},
        {"A-label whose label starts with xn--", "xn--xn--n3h00-xn--n3h", std::nullopt},
        {"right-to-left label", "a1.\xD7\x90", "a1.xn--4db"},
        {"label starting with a digit in a bidi domain", "1a.\xD7\x90", std::nullopt},
        {"Arabic digit alone", "\xD9\xA1.com", std::nullopt},
        {"only ignorable code points", "\xC2\xAD", std::nullopt},
        // Decoding inserts every code point into the middle of the label: a host this long used to keep
        // the parser busy for seconds before failing.
        {"A-label far beyond any DNS length", "xn--" + repeated("ba", 50000), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = parse_url("https://" + c.host + "/");
        if (!c.ascii) {
            EXPECT_FALSE(url) << "parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url) << url_error_text(url.error());
        EXPECT_EQ(url->host(), *c.ascii);
    }
}

TEST(UrlParse, LongRunsOfDotsAndSlashesParse) {
    // Inputs a fuzzer likes: every path segment is kept, every ".." pops one.
    const auto slashes = parse_url("http://h/" + std::string(4096, '/'));
    ASSERT_TRUE(slashes);
    EXPECT_EQ(slashes->path(), "/" + std::string(4096, '/'));
    std::string climb = "http://h/";
    for (int i = 0; i < 2000; ++i)
        climb += "../";
    const auto climbed = parse_url(climb + "x");
    ASSERT_TRUE(climbed);
    EXPECT_EQ(climbed->href(), "http://h/x");
    const auto dots = parse_url("http://" + std::string(4096, '.') + "/");
    ASSERT_TRUE(dots);
    EXPECT_EQ(dots->host(), std::string(4096, '.'));
}

TEST(UrlSetters, SetQueryEncodesAndNulloptRemovesTheQuestionMark) {
    auto url = parse_url("https://a.test/p?old#frag");
    ASSERT_TRUE(url);
    url->set_query("a b'c#d");
    EXPECT_EQ(url->href(), "https://a.test/p?a%20b%27c%23d#frag");
    url->set_query("");
    EXPECT_EQ(url->href(), "https://a.test/p?#frag");
    url->set_query(std::nullopt);
    EXPECT_EQ(url->href(), "https://a.test/p#frag");
    EXPECT_EQ(url->query(), std::nullopt);
    EXPECT_EQ(url->fragment(), "frag");

    auto non_special = parse_url("sc:opaque path");
    ASSERT_TRUE(non_special);
    set_url_query(*non_special, "it's");  // "'" is only encoded in special URLs
    EXPECT_EQ(non_special->href(), "sc:opaque path?it's");
    EXPECT_EQ(url_query(*non_special), "it's");
    EXPECT_EQ(url_path(*non_special), "opaque path");
}

TEST(UrlSetters, SetFragmentEncodesAndNulloptRemovesTheHash) {
    auto url = parse_url("http://a/p?q");
    ASSERT_TRUE(url);
    url->set_fragment("x y`");
    EXPECT_EQ(url->href(), "http://a/p?q#x%20y%60");
    url->set_fragment(std::nullopt);
    EXPECT_EQ(url->href(), "http://a/p?q");
}

struct EditorCase {
    const char* name;
    std::string input;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string href;
};

TEST(UrlQueryEditor, AppendsFormEncodedPairsAndLeavesExistingTextAlone) {
    const EditorCase cases[] = {
        {"after an existing query, before the fragment",
         "https://a.test/p?x=1#frag",
         {{"zelo_auth_token", "a b&c"}},
         "https://a.test/p?x=1&zelo_auth_token=a+b%26c#frag"},
        {"creates the query", "https://a.test/p#f", {{"k", "v"}}, "https://a.test/p?k=v#f"},
        {"no & after an empty query", "https://a.test/p?", {{"k", "v"}}, "https://a.test/p?k=v"},
        {"several pairs", "http://h/", {{"a", "1"}, {"b", "2"}}, "http://h/?a=1&b=2"},
        {"existing text is not re-encoded", "http://h/?a=%zz&b+c", {{"d", ""}}, "http://h/?a=%zz&b+c&d="},
        {"non-ASCII and reserved characters",
         "http://h/",
         {{"\xC3\xA9", "~*-._/"}},
         "http://h/?%C3%A9=%7E*-._%2F"},
        {"nothing appended leaves no ?", "http://h/p", {}, "http://h/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url);
        QueryEditor editor = url->edit_query();
        for (const auto& [key, value] : c.pairs) {
            editor.append_pair(key, value);
        }
        editor.finish();
        EXPECT_EQ(url->href(), c.href);
        const auto reparsed = parse_url(url->href());
        ASSERT_TRUE(reparsed);
        EXPECT_EQ(reparsed->href(), c.href);
    }
}

TEST(UrlQueryEditor, DestructorWritesBackOnceAndFreeFunctionsWork) {
    auto url = parse_url("http://h/p?a=1#f");
    ASSERT_TRUE(url);
    {
        QueryEditor editor = edit_url_query(*url);
        append_query_pair(editor, "b", "2");
        QueryEditor moved = std::move(editor);  // only the new owner writes back
        append_query_pair(moved, "c", "3");
    }
    EXPECT_EQ(url->href(), "http://h/p?a=1&b=2&c=3#f");

    QueryEditor editor = edit_url_query(*url);
    append_query_pair(editor, "d", "4");
    finish_url_query(editor);
    finish_url_query(editor);
    EXPECT_EQ(url->href(), "http://h/p?a=1&b=2&c=3&d=4#f");
    EXPECT_EQ(url_host(*url), "h");
}

}  // namespace
}  // namespace zelo
