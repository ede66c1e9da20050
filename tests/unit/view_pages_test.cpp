// What web views show and do besides the page: the load error page and the zoom ladder.
#include <gtest/gtest.h>

#include <string>

#include "shell/load_error_page.hpp"
#include "shell/view_zoom.hpp"

namespace zelo::shell {
namespace {

std::string between(const std::string& page, const std::string& open, const std::string& close) {
    auto start = page.find(open);
    if (start == std::string::npos) {
        return "(missing)";
    }
    start += open.size();
    return page.substr(start, page.find(close, start) - start);
}

TEST(LoadErrorPage, NamesTheHostAndTheErrorEscaped) {
    struct Case {
        const char* url;
        const char* error;
        const char* host;
        const char* reason;
    };
    const Case cases[] = {
        {"http://127.0.0.1:29220/dashboard?x=1", "Could not connect: Connection refused", "127.0.0.1:29220",
         "Could not connect: Connection refused"},
        {"https://app.example.com/", "TLS handshake failed", "app.example.com", "TLS handshake failed"},
        // A host cannot hold markup, but an error text and an unparsable URL may.
        {"https://x.example/<b>", "<script>alert('x')</script> & \"more\"", "x.example",
         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;more&quot;"},
        {"not a url <img src=x>", "bad", "not a url &lt;img src=x&gt;", "bad"},
        {"http://h.example/", "bad byte \xff", "h.example", "bad byte \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto page = load_error_page(c.url, c.error);
        EXPECT_EQ(between(page, "<strong id=\"host\">", "</strong>"), c.host);
        EXPECT_EQ(between(page, "<p class=\"reason\" id=\"reason\">", "</p>"), c.reason);
        EXPECT_NE(page.find(">Try again</button>"), std::string::npos);
        EXPECT_EQ(page.find("<script"), std::string::npos) << "markup of the error text got through";
        EXPECT_EQ(page.find("<img"), std::string::npos);
    }
}

TEST(ZoomLevel, StepsThroughTheLadderAndStopsAtItsEnds) {
    struct Case {
        ZoomStep step;
        double from;
        double to;
    };
    const Case cases[] = {
        {ZoomStep::In, 1.0, 1.1},    {ZoomStep::In, 1.1, 1.25},  {ZoomStep::Out, 1.0, 0.9},
        {ZoomStep::Out, 0.9, 0.8},   {ZoomStep::In, 3.0, 3.0},   {ZoomStep::Out, 0.25, 0.25},
        {ZoomStep::In, 1.17, 1.25},  {ZoomStep::Out, 1.17, 1.1}, {ZoomStep::In, 1.0999, 1.25},
        {ZoomStep::In, 9.0, 9.0},    {ZoomStep::Out, 0.1, 0.1},  {ZoomStep::Reset, 2.5, 1.0},
        {ZoomStep::Reset, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.step) << " from " << c.from);
        EXPECT_DOUBLE_EQ(zoom_level_after(c.step, c.from), c.to);
    }
}

}  // namespace
}  // namespace zelo::shell
