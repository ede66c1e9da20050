// Link classification: how route_links sorts the links handed to the program, which paths open page windows,
// and the settings pages. Pure tables, with the rules of an imagined production deployment.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/link_routing.hpp"
#include "support/test_url.hpp"

namespace zelo::app {
namespace {

using test::url_of;

const std::string kOrigin = "https://app.zelo.ai";
const std::string kRedirect = "com.googleusercontent.apps.123-abc";
// Rules by position: the origin, the redirect scheme, then the program's own scheme and host,
// whose pages are ignored, and the app domains. A web host matches a subdomain of a listed domain,
// but a host that merely ends in a domain's letters is ignored, as the "domain letters without a
// dot" row shows.
const LinkRules kRules{kOrigin,
                       kRedirect,
                       {"zelo-app",
                        "localhost",
                        {"zelo.ai", "zelo-ai.web.app", "zelo-ai.firebaseapp.com", "cloudfunctions.net"}}};

// The outcome as texts, so that one table row states all of it and a failure shows all of it.
struct Outcome {
    // Hrefs of the links that open page windows, in the order the links arrived.
    std::vector<std::string> open;
    // Hrefs of links no rule took, also in arrival order. Settings links and redirect links with a
    // query appear in neither list.
    std::vector<std::string> ignored;
    // Decoded code of the last redirect link that had one. An empty code is "", which differs from
    // none.
    std::optional<std::string> code;
    // Page named by the last settings link of the batch, or none.
    std::optional<SettingsTarget> settings;

    // Defaulted equality compares all four members in full, so a row fails on any difference in
    // content or order.
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// googletest finds this printer by argument-dependent lookup, so a failing EXPECT_EQ shows both
// outcomes in this form. The quotes around the code keep an empty code apart from "none".
void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "open [";
    for (const auto& u : o.open) {
        *out << u << " ";
    }
    *out << "] ignored [";
    for (const auto& u : o.ignored) {
        *out << u << " ";
    }
    *out << "] code " << (o.code ? "\"" + *o.code + "\"" : "none") << " settings "
         << (!o.settings                               ? "none"
             : *o.settings == SettingsTarget::Advanced ? "Advanced"
                                                       : "Connections");
}

// Turns the texts into URLs, runs route_links on them and writes both URL lists back as hrefs. The
// code and settings are copied as they are. The Google error is left out, and the second test
// checks it on its own.
Outcome route(const LinkRules& rules, const std::vector<std::string>& texts) {
    const auto routed = route_links(rules, test::urls_of(texts));
    // Braced in member order. The two lists start empty and are filled below.
    Outcome outcome{{}, {}, routed.code, routed.settings};
    for (const auto& url : routed.open) {
        outcome.open.push_back(url.href());
    }
    for (const auto& url : routed.ignored) {
        outcome.ignored.push_back(url.href());
    }
    return outcome;
}

using enum SettingsTarget;

// Each row gives the links of one batch and the whole expected outcome. An empty expected outcome
// means nothing opens, nothing is ignored, and neither code nor settings is set.
TEST(LinkRouting, SortsLinksByTheFirstRuleThatTakesThem) {
    // Redirect link up to the start of its query, so rows append only the pairs: code_link +
    // "code=one" carries the code "one".
    const std::string code_link = kRedirect + ":/oauth2redirect?";
    struct Case {
        const char* name;
        std::vector<std::string> links;
        Outcome expected;
    };
    // In the "order" row the settings link and the redirect link leave both lists, and the
    // remaining links keep their relative order within each list.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        // Settings links: every trailing "/" goes, and the letter case counts.
        {"settings", {"zeloai://app/settings"}, {{}, {}, {}, Connections}},
        {"settings with a slash", {"zeloai://app/settings/"}, {{}, {}, {}, Connections}},
        {"settings with slashes", {"zeloai://app/settings///"}, {{}, {}, {}, Connections}},
        {"chrome", {"zeloai://app/settings/chrome"}, {{}, {}, {}, Connections}},
        {"browser", {"zeloai://app/settings/browser"}, {{}, {}, {}, Connections}},
        {"pc control", {"zeloai://app/settings/pc-control"}, {{}, {}, {}, Connections}},
        {"mac control with a slash", {"zeloai://app/settings/mac-control/"}, {{}, {}, {}, Connections}},
        {"advanced", {"zeloai://app/settings/advanced"}, {{}, {}, {}, Advanced}},
        {"settings with a query", {"zeloai://app/settings/advanced?x=1#y"}, {{}, {}, {}, Advanced}},
        {"the later settings link decides",
         {"zeloai://app/settings/advanced", "zeloai://app/settings/chrome"},
         {{}, {}, {}, Connections}},
        {"app host with nothing after trimming", {"zeloai://app/"}, {{}, {"zeloai://app/"}, {}, {}}},
        {"app host without a path", {"zeloai://app"}, {{}, {"zeloai://app"}, {}, {}}},
        {"settings in another case", {"zeloai://app/Settings"}, {{}, {"zeloai://app/Settings"}, {}, {}}},
        {"another settings page",
         {"zeloai://app/settings/other"},
         {{}, {"zeloai://app/settings/other"}, {}, {}}},
        {"another app page", {"zeloai://app/agents/1"}, {{}, {"zeloai://app/agents/1"}, {}, {}}},
        // The program's own links to dashboard pages: the host is the first path segment.
        {"host in upper case is no app host",
         {"zeloai://APP/settings"},
         {{kOrigin + "/APP/settings"}, {}, {}, {}}},
        {"page with query and fragment",
         {"zeloai://agents/42?x=1#top"},
         {{kOrigin + "/agents/42?x=1"}, {}, {}, {}}},
        {"empty query stays", {"zeloai://agents/42?"}, {{kOrigin + "/agents/42?"}, {}, {}, {}}},
        {"user and port stay behind",
         {"zeloai://ada:pw@agents:8443/7"},
         {{kOrigin + "/agents/7"}, {}, {}, {}}},
        {"no host", {"zeloai://"}, {{kOrigin + "/dashboard"}, {}, {}, {}}},
        {"empty host and root path", {"zeloai:///"}, {{kOrigin + "/dashboard"}, {}, {}, {}}},
        {"the dashboard itself", {"zeloai://dashboard"}, {{kOrigin + "/dashboard"}, {}, {}, {}}},
        {"opaque path", {"zeloai:new"}, {{kOrigin + "/new"}, {}, {}, {}}},
        {"scheme in upper case", {"ZELOAI://projects"}, {{kOrigin + "/projects"}, {}, {}, {}}},
        {"path only", {"zeloai:/c/1"}, {{kOrigin + "/c/1"}, {}, {}, {}}},
        // Web links: https on an app host only, taken unchanged.
        {"https on an app host",
         {"https://app.zelo.ai/agents/1?tab=log#end"},
         {{"https://app.zelo.ai/agents/1?tab=log#end"}, {}, {}, {}}},
        {"https on another app domain",
         {"https://zelo-ai.web.app/x"},
         {{"https://zelo-ai.web.app/x"}, {}, {}, {}}},
        {"plain http on an app host",
         {"http://app.zelo.ai/agents/1"},
         {{}, {"http://app.zelo.ai/agents/1"}, {}, {}}},
        {"https elsewhere", {"https://example.com/x"}, {{}, {"https://example.com/x"}, {}, {}}},
        {"domain letters without a dot", {"https://evilzelo.ai/"}, {{}, {"https://evilzelo.ai/"}, {}, {}}},
        {"the program's own pages",
         {"zelo-app://localhost/index.html"},
         {{}, {"zelo-app://localhost/index.html"}, {}, {}}},
        {"mail", {"mailto:ada@example.com"}, {{}, {"mailto:ada@example.com"}, {}, {}}},
        {"file", {"file:///etc/passwd"}, {{}, {"file:///etc/passwd"}, {}, {}}},
        // Redirect links: the code decoded, the first "code" pair of a link, the last link with one.
        {"code", {code_link + "code=4%2F0A+b&scope=email"}, {{}, {}, "4/0A b", {}}},
        {"empty code", {code_link + "code="}, {{}, {}, "", {}}},
        {"first code pair of a link", {code_link + "code=one&code=two"}, {{}, {}, "one", {}}},
        {"the later code stays", {code_link + "code=one", code_link + "code=two"}, {{}, {}, "two", {}}},
        {"a cancelled sign-in is taken (see below)", {code_link + "error=access_denied"}, {{}, {}, {}, {}}},
        {"redirect without a query",
         {kRedirect + ":/oauth2redirect"},
         {{}, {kRedirect + ":/oauth2redirect"}, {}, {}}},
        // Each list keeps the order in which its links came, whatever was sorted in between.
        {"order",
         {"https://example.com/1", "zeloai://b", "zeloai://app/settings", code_link + "code=c",
          "https://app.zelo.ai/a", "mailto:x@example.com", "zeloai://c/3"},
         {{kOrigin + "/b", "https://app.zelo.ai/a", kOrigin + "/c/3"},
          {"https://example.com/1", "mailto:x@example.com"},
          "c",
          Connections}},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the row's name to every failure inside the loop, and EXPECT_EQ lets
        // the later rows still run after one fails.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route(kRules, c.links), c.expected);
    }
}

// A redirect link without a code carries Google's error to the sign-in page that waits for the answer; a
// code in the same batch still completes the sign-in.
TEST(LinkRouting, ARedirectWithoutACodeCarriesGooglesError) {
    // Redirect link up to its query; each row appends its own pairs.
    const std::string redirect = kRedirect + ":/oauth2redirect?";
    struct Case {
        const char* name;
        std::vector<std::string> links;
        std::optional<std::string> error;
        std::optional<std::string> code;
    };
    // Each row states the Google error and the code separately. In "and beside it" the code of the
    // first link and the error of the second are both kept, while within one link a code leaves no
    // error. The length rows set the bound: 64 letters are kept and 65 give no error.
    const Case cases[] = {
        {"cancelled", {redirect + "error=access_denied"}, "access_denied", {}},
        {"decoded, first pair", {redirect + "error=server+error%21&error=other"}, "server error!", {}},
        {"the later error stays", {redirect + "error=one", redirect + "error=two"}, "two", {}},
        {"a code wins within a link", {redirect + "error=access_denied&code=c"}, {}, "c"},
        {"and beside it", {redirect + "code=c", redirect + "error=access_denied"}, "access_denied", "c"},
        // Only an OAuth error code is taken: a redirect link can come from anyone.
        {"empty error", {redirect + "error="}, {}, {}},
        {"a line break", {redirect + "error=a%0A%5Bzelo%5D+b"}, {}, {}},
        {"a quote", {redirect + "error=a%22b"}, {}, {}},
        {"longer than a code", {redirect + "error=" + std::string(65, 'a')}, {}, {}},
        {"as long as a code may be", {redirect + "error=" + std::string(64, 'a')}, std::string(64, 'a'), {}},
        {"neither", {redirect + "state=s"}, {}, {}},
        {"another scheme", {"zeloai://oauth2redirect?error=access_denied"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the raw route_links result carries google_error, so this loop calls it directly
        // instead of going through route.
        const auto routed = route_links(kRules, test::urls_of(c.links));
        EXPECT_EQ(routed.google_error, c.error);
        EXPECT_EQ(routed.code, c.code);
    }
}

// The local stand-ins serve the dashboard over plain http: its links route like production's https ones.
TEST(LinkRouting, ADashboardServedOverHttpTakesItsOwnScheme) {
    const LinkRules local{"http://127.0.0.1:27820", kRedirect, {"zelo-app", "localhost", {"127.0.0.1"}}};
    EXPECT_EQ(
        route(local, {"http://127.0.0.1:27820/c/1", "https://127.0.0.1/x", "zeloai://agents/2",
                      "http://example.com/", "ftp://127.0.0.1/"}),
        (Outcome{{"http://127.0.0.1:27820/c/1", "https://127.0.0.1/x", "http://127.0.0.1:27820/agents/2"},
                 {"http://example.com/", "ftp://127.0.0.1/"},
                 {},
                 {}}));
}

// Nine prefixes make a page. For c, r, i, b, p and preview, the slash must be followed by at least
// one more character, so "/c//" passes and "/c/" fails. Issues, closet and tv match alone or
// followed by a slash. Matching is case-sensitive and anchored at the start of the path: "/C/1",
// "/agents/c/1" and "/closets" fail.
TEST(LinkRouting, PageLinksAreTheNinePageRoutes) {
    const std::vector<std::string> pages = {"/c/abc",  "/c//",       "/r/1",    "/i/x",     "/b/y",
                                            "/p/z",    "/preview/9", "/issues", "/issues/", "/issues/7",
                                            "/closet", "/closet/a",  "/tv",     "/tv/1"};
    const std::vector<std::string> others = {"/",           "/c/",        "/c",      "/preview",
                                             "/preview/",   "/issuesx",   "/tvx",    "/C/1",
                                             "/agents/c/1", "/dashboard", "/closets"};
    for (const auto& path : pages) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(is_page_link(url_of("https://app.zelo.ai" + path)));
    }
    for (const auto& path : others) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(is_page_link(url_of("https://app.zelo.ai" + path)));
    }
    // Only the path counts.
    EXPECT_TRUE(is_page_link(url_of("https://example.com/tv?x=/c/")));
    // A path-only zeloai link is judged by its path alone, just as the example.com link above
    // passes on "/tv" whatever its query holds.
    EXPECT_TRUE(is_page_link(url_of("zeloai:/issues")));
}

// An app link needs the zeloai scheme and a host of exactly "app". The upper-case host, the opaque
// "zeloai:app", the empty host with the path "/app" and https on host "app" all fail.
TEST(LinkRouting, AppLinksAreTheProgramsSchemeOnTheHostApp) {
    EXPECT_TRUE(is_app_link(url_of("zeloai://app/settings")));
    EXPECT_TRUE(is_app_link(url_of("zeloai://app")));
    EXPECT_FALSE(is_app_link(url_of("zeloai://APP/settings")));
    EXPECT_FALSE(is_app_link(url_of("zeloai:app")));
    EXPECT_FALSE(is_app_link(url_of("zeloai:///app")));
    EXPECT_FALSE(is_app_link(url_of("https://app/settings")));
}

// Advanced opens the bare settings page, and Connections adds the tab query to it.
TEST(LinkRouting, SettingsTargetsOpenTheirDashboardPages) {
    EXPECT_EQ(settings_url(kOrigin, Advanced), kOrigin + "/settings");
    EXPECT_EQ(settings_url(kOrigin, Connections), kOrigin + "/settings?tab=connections");
}

}  // namespace
}  // namespace zelo::app
