// libFuzzer target for the URL parser. Input: a URL, optionally "base\x01input" to parse against a base.
// Besides "no crash", it checks that a serialization parses back to itself and that the setters agree with
// the getters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

void check_url(zelo::Url url) {
    const std::string href = url.href();
    // Serializing is idempotent: the href parses to the same href, with and without a base.
    const auto again = zelo::parse_url(href);
    check(again.has_value() && again->href() == href);
    const auto against_itself = zelo::parse_url(href, url);
    check(against_itself.has_value() && against_itself->href() == href);

    // Components are slices of the href in order.
    check(href.compare(0, url.scheme().size() + 1, std::string(url.scheme()) + ":") == 0);
    check(url.host().has_value() == (url.host_kind() != zelo::HostKind::None));
    check(url.port().has_value() ? url.host().has_value() : true);
    (void)url.origin();
    (void)url.host_with_port();

    // The parser leaves queries and fragments encoded, so setting them to themselves changes nothing.
    const auto query = url.query();
    const auto fragment = url.fragment();
    zelo::Url copy = url;
    copy.set_query(query ? std::optional<std::string>(std::string(*query)) : std::nullopt);
    copy.set_fragment(fragment ? std::optional<std::string>(std::string(*fragment)) : std::nullopt);
    check(copy.href() == href);

    // Appending a pair keeps the rest and still parses back to itself.
    {
        zelo::QueryEditor editor = copy.edit_query();
        editor.append_pair("k y", "v&\xC3\xA9");
    }
    check(copy.path() == url.path() && copy.fragment() == url.fragment());
    const auto edited = zelo::parse_url(copy.href());
    check(edited.has_value() && edited->href() == copy.href());
    copy.set_query(std::nullopt);
    check(!copy.query().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\x01');
    if (split == std::string_view::npos) {
        if (auto url = zelo::parse_url(text))
            check_url(*url);
        return 0;
    }
    const auto base = zelo::parse_url(text.substr(0, split));
    if (!base)
        return 0;
    if (auto url = zelo::parse_url(text.substr(split + 1), *base))
        check_url(*url);
    return 0;
}
