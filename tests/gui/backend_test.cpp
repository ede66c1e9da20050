// The Linux backend in the real web engine: the page bridge, events, the asset origin, the user agent,
// windows replaced from inside their own callbacks, and requests from other threads. Needs a display.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/main_window.hpp"
#include "gui/main_loop.hpp"
#include "shell/asset_origin.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/page_bridge.hpp"
#include "support/test_server.hpp"

namespace zelo::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

// Test pages report what they see through the bridge command "report" (key, value).
constexpr std::string_view kReportScript = R"JS(
function report(k, v) { return PageBridge.invoke('report', { k: k, v: v === undefined ? null : v }); }
)JS";

std::string page(std::string_view body_script, std::string_view extra_html = "") {
    return "<!doctype html><html><head><meta charset=utf-8><title>t</title></head><body>" +
           std::string(extra_html) + "<script>" + std::string(kReportScript) + std::string(body_script) +
           "</script></body></html>";
}

// The bridge's promises, replies and rejections, and an event sent while the page was still loading.
const std::string kBridgePage = page(R"JS(
PageBridge.invoke('echo', { x: 1, s: 'é' }).then(function (r) { report('echo', r); }, function (e) { report('echo-failed', e); });
PageBridge.invoke('refuse').then(function (r) { report('refuse-resolved', r); }, function (e) { report('refuse', e); });
PageBridge.invoke('Echo').then(function (r) { report('unknown-resolved', r); }, function (e) { report('unknown', e); });
PageBridge.invoke('later').then(function (r) { report('later', r); });
PageBridge.listen('test://event', function (e) { report('event', e.payload); });
report('globals', { bridge: typeof window.PageBridge, relay: typeof window.__zeloRelay,
                    handlers: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelo) });
)JS");

// A page that tries to pass as another window and another page.
const std::string kForgingPage = page(R"JS(
document.dispatchEvent(new CustomEvent('zelo-bridge-call', { detail: JSON.stringify({ id: 999, cmd: 'report',
  args: { k: 'forged', v: null }, label: 'main', url: 'zelo-app://localhost/index.html' }) }));
)JS");

// A page with a cross-origin iframe; the frame says what it can reach through postMessage.
std::string framed_page(const std::string& frame_url) {
    return page(R"JS(
window.addEventListener('message', function (e) { report('frame', e.data); });
)JS",
                "<iframe src=\"" + frame_url + "\"></iframe>");
}

const std::string kFramePage = R"(<!doctype html><script>
var seen = { bridge: typeof window.PageBridge,
             handlers: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelo) };
document.dispatchEvent(new CustomEvent('zelo-bridge-call', { detail: JSON.stringify({ id: 1, cmd: 'report', args: { k: 'from-frame', v: null } }) }));
parent.postMessage(seen, '*');
</script>)";

struct Report {
    std::string key;
    json value;
    shell::CallOrigin origin;
};

class Backend : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") == nullptr) {
            return;
        }
        static std::vector<std::uint8_t> bridge = brotli(kBridgePage);
        static std::vector<std::uint8_t> forging = brotli(kForgingPage);
        static std::vector<std::uint8_t> index = brotli(page("report('loaded', location.pathname);"));
        static std::vector<std::uint8_t> replace = brotli(page("PageBridge.invoke('replace');"));
        shell::AppContext context{{},
                                  shell::EmbeddedPages({{"/bridge.html", bridge},
                                                        {"/forging.html", forging},
                                                        {"/index.html", index},
                                                        {"/replace.html", replace}},
                                                       {}, {}),
                                  std::nullopt,
                                  {},
                                  {shell::bridge_page_script()}};
        context.config.product_name = "Zelo";
        context.config.identifier = "app.zeloai.zelo.test";
        context.config.url_schemes = {"zeloai"};

        auto builder = make_gtk_shell_builder({"backend_test"});
        builder->set_command_handler(
            [](shell::Shell& shell, shell::CommandCall& call) { return handle(shell, call); });
        auto app = builder->build(std::move(context));
        ASSERT_TRUE(app) << app.error().text();
        s_app = std::move(*app).release();
    }

    void SetUp() override {
        if (s_app == nullptr) {
            GTEST_SKIP() << "needs a display (run the GUI tests through tests/gui/session.sh)";
        }
        std::lock_guard hold(s_lock);
        s_reports.clear();
        s_later.reset();
        s_on_replace = nullptr;
    }

    void TearDown() override {
        if (s_app == nullptr) {
            return;
        }
        for (const auto& window : shell().windows()) {
            (void)shell().destroy_window(window);
        }
        pump_for(50ms);
    }

    static shell::Shell& shell() { return s_app->shell(); }

    static bool handle(shell::Shell& shell, shell::CommandCall& call) {
        if (call.name == "report") {
            std::lock_guard hold(s_lock);
            s_reports.push_back({call.args.value("k", ""), call.args.value("v", json()), call.origin});
            call.reply.resolve(nullptr);
            return true;
        }
        if (call.name == "echo") {
            call.reply.resolve(call.args);
            return true;
        }
        if (call.name == "refuse") {
            call.reply.reject("That email and password don't match.");
            return true;
        }
        if (call.name == "later") {
            // Answered from another thread, some time after the dispatcher returned.
            s_later.emplace(std::move(call.reply));
            return true;
        }
        if (call.name == "replace" && s_on_replace) {
            s_on_replace(shell, call);
            return true;
        }
        return false;
    }

    static bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
        return test::pump_until(pred, timeout);
    }
    static void pump_for(std::chrono::milliseconds time) { test::pump_for(time); }

    static std::optional<Report> report(const std::string& key) {
        std::lock_guard hold(s_lock);
        for (const auto& r : s_reports) {
            if (r.key == key) {
                return r;
            }
        }
        return std::nullopt;
    }
    static int count(const std::string& key) {
        std::lock_guard hold(s_lock);
        return static_cast<int>(
            std::count_if(s_reports.begin(), s_reports.end(), [&](auto& r) { return r.key == key; }));
    }
    static bool has_reports(std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            if (!report(key)) {
                return false;
            }
        }
        return true;
    }

    static shell::WindowRef open(const std::string& label, shell::WindowUrl url) {
        shell::WindowDescription description;
        description.label = label;
        description.url = std::move(url);
        description.title = "backend test " + label;
        auto window = shell().build_window(std::move(description));
        EXPECT_TRUE(window) << (window ? "" : window.error().text());
        return window ? *window : shell::WindowRef{};
    }

    static inline shell::ShellApp* s_app = nullptr;
    static inline std::mutex s_lock;
    static inline std::vector<Report> s_reports;
    static inline std::optional<shell::CommandReply> s_later;
    static inline std::function<void(shell::Shell&, shell::CommandCall&)> s_on_replace;
};

TEST_F(Backend, PageCallsResolveRejectAndKnowWhereTheyCameFrom) {
    auto window = open("w1", shell::WindowUrl::app_page("bridge.html"));
    // Sent while the page is still loading: it must arrive once the page's bridge is ready.
    shell().emit("test://event", json{{"n", 1}});
    ASSERT_TRUE(pump_until([] { return has_reports({"echo", "refuse", "unknown", "event", "globals"}); }));

    EXPECT_EQ(report("echo")->value, (json{{"x", 1}, {"s", "é"}}));
    EXPECT_EQ(report("refuse")->value, "That email and password don't match.");
    EXPECT_EQ(report("unknown")->value, "Command Echo not found");
    EXPECT_EQ(report("event")->value, (json{{"n", 1}}));
    EXPECT_EQ(report("globals")->value,
              (json{{"bridge", "object"}, {"relay", "undefined"}, {"handlers", "undefined"}}));

    auto origin = report("echo")->origin;
    EXPECT_EQ(origin.window_label, "w1");
    EXPECT_EQ(origin.page_url, shell::app_page_url("bridge.html"));
    EXPECT_TRUE(origin.local_content);

    // A reply from another thread after the dispatcher returned, and a second event once the page is ready.
    ASSERT_TRUE(s_later.has_value());
    std::thread([] { s_later->resolve("done later"); }).join();
    shell().emit("test://event", json{{"n", 2}});
    ASSERT_TRUE(pump_until([] { return count("event") == 2 && report("later").has_value(); }));
    EXPECT_EQ(report("later")->value, "done later");
    (void)window;
}

TEST_F(Backend, EventsSurviveANavigationThatKeepsThePage) {
    // A 204 answer starts a navigation that never commits: the page and its listeners stay.
    test::TestServer server;
    server.on("GET", "/listener.html")
        .reply(200,
               page("PageBridge.listen('test://event', function (e) { report('event', e.payload); })"
                    ".then(function () { report('subscribed'); });"),
               "text/html");
    server.on("GET", "/nothing").reply(204, "", "text/plain");
    auto window = open("keeps", shell::WindowUrl::external(server.url("/listener.html")));
    ASSERT_TRUE(pump_until([] { return has_reports({"subscribed"}); }));
    ASSERT_TRUE(shell().navigate_window(window, server.url("/nothing")));
    ASSERT_TRUE(pump_until([&] { return server.requests().size() == 2; }));
    pump_for(500ms);
    shell().emit("test://event", 7);
    ASSERT_TRUE(pump_until([] { return count("event") == 1; }, 5s))
        << "the page still listens but lost the event";
    EXPECT_EQ(count("subscribed"), 1) << "the page was loaded again";
}

TEST_F(Backend, AnEventSentWhileLoadingWaitsForAListenerThatComesLater) {
    test::TestServer server;
    server.on("GET", "/late.html")
        .reply(200,
               page("setTimeout(function () { PageBridge.listen('test://late', function (e) {"
                    " report('late', e.payload); }); }, 700);"),
               "text/html");
    open("late", shell::WindowUrl::external(server.url("/late.html")));
    shell().emit("test://late", "sent early");
    ASSERT_TRUE(pump_until([] { return has_reports({"late"}); }));
    EXPECT_EQ(report("late")->value, "sent early");
}

TEST_F(Backend, APageCannotChooseItsLabelOrItsUrl) {
    test::TestServer server;
    server.on("GET", "/forging.html").reply(200, kForgingPage, "text/html");
    open("w2", shell::WindowUrl::external(server.url("/forging.html")));
    ASSERT_TRUE(pump_until([] { return has_reports({"forged"}); }));
    auto origin = report("forged")->origin;
    EXPECT_EQ(origin.window_label, "w2");
    EXPECT_EQ(origin.page_url, server.url("/forging.html"));
    EXPECT_FALSE(origin.local_content);
}

TEST_F(Backend, FramesReachNothing) {
    test::TestServer server;
    server.on("GET", "/frame.html").reply(200, kFramePage, "text/html");
    server.on("GET", "/framed.html").reply(200, framed_page(server.url("/frame.html")), "text/html");
    open("w3", shell::WindowUrl::external(server.url("/framed.html")));
    ASSERT_TRUE(pump_until([] { return has_reports({"frame"}); }));
    EXPECT_EQ(report("frame")->value, (json{{"bridge", "undefined"}, {"handlers", "undefined"}}));
    pump_for(300ms);
    EXPECT_FALSE(report("from-frame")) << "a call dispatched inside a frame reached the program";
}

TEST_F(Backend, WebViewsSendTheConfiguredUserAgent) {
    test::TestServer server;
    server.on("GET", "/ua").reply(200, "<!doctype html><p>ua</p>", "text/html");
    shell::WindowDescription description;
    description.label = "ua";
    description.url = shell::WindowUrl::external(server.url("/ua"));
    description = app::configure_webview(std::move(description), shell());
    ASSERT_TRUE(shell().build_window(std::move(description)));
    ASSERT_TRUE(pump_until([&] { return !server.requests().empty(); }));
    EXPECT_EQ(server.requests().front().header("User-Agent"), app::webview_user_agent());
}

TEST_F(Backend, AWindowReplacedFromItsOwnPageCall) {
    // The page's call destroys its own window and builds a new one under the same label, as signing out does.
    s_on_replace = [](shell::Shell& shell, shell::CommandCall& call) {
        auto self = shell.find_window(call.origin.window_label);
        ASSERT_TRUE(self);
        ASSERT_TRUE(shell.destroy_window(*self));
        EXPECT_FALSE(shell.find_window(call.origin.window_label)) << "the label must be free at once";
        shell::WindowDescription description;
        description.label = call.origin.window_label;
        description.url = shell::WindowUrl::app_page("index.html");
        auto rebuilt = shell.build_window(std::move(description));
        EXPECT_TRUE(rebuilt) << (rebuilt ? "" : rebuilt.error().text());
        call.reply.resolve(nullptr);
    };
    open("swap", shell::WindowUrl::app_page("replace.html"));
    ASSERT_TRUE(pump_until([] { return shell().find_window("swap").has_value(); }));
    auto first = shell().find_window("swap");
    ASSERT_TRUE(first);
    ASSERT_TRUE(pump_until([&] {
        auto now = shell().find_window("swap");
        return now && now->id != first->id && report("loaded").has_value();
    }));
    EXPECT_EQ(report("loaded")->value, "/index.html");
    EXPECT_EQ(shell().windows().size(), 1u);
}

TEST_F(Backend, RequestsFromOtherThreadsRunOnTheMainThread) {
    std::atomic<bool> done = false;
    std::optional<shell::WindowRef> built;
    std::optional<bool> visible;
    std::thread worker([&] {
        shell::WindowDescription description;
        description.label = "from-worker";
        description.url = shell::WindowUrl::app_page("index.html");
        auto window = shell().build_window(std::move(description));
        if (window) {
            built = *window;
            (void)shell().hide_window(*window);
            auto v = shell().is_window_visible(*window);
            visible = v ? std::optional<bool>(*v) : std::nullopt;
        }
        done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
    ASSERT_TRUE(built);
    EXPECT_EQ(visible, false);
    EXPECT_EQ(shell().find_window("from-worker"), built);

    // A second window under a label in use is refused.
    shell::WindowDescription duplicate;
    duplicate.label = "from-worker";
    auto refused = shell().build_window(std::move(duplicate));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("already exists"), std::string::npos);
}

TEST_F(Backend, InProcessListenersHearEmittedEvents) {
    std::vector<json> heard;
    auto id = shell().listen("deep-link://new-url", [&](const json& payload) { heard.push_back(payload); });
    shell().accept_launch_arguments({"/bin/zelo", "zeloai://x"});
    shell().accept_launch_arguments({"/bin/zelo", "https://example.com/"});
    shell().unlisten(id);
    shell().accept_launch_arguments({"/bin/zelo", "zeloai://y"});
    EXPECT_EQ(heard, (std::vector<json>{json::array({"zeloai://x"})}));
}

}  // namespace
}  // namespace zelo::gtk

namespace zelo::gtk {
namespace {

// The app runs its setup hook on the loop, then ends the process with the code the program asks for. Each
// case runs in a fresh copy of this test program, so no other shell exists there.
class ShellAppDeathTest : public testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs a display (run the GUI tests through tests/gui/session.sh)";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    [[noreturn]] static void run_with(shell::SetupHook setup) {
        shell::AppContext context{{}, shell::EmbeddedPages({}, {}, {}), std::nullopt, {}, {}};
        context.config.identifier = "app.zeloai.zelo.exit-test";
        auto builder = make_gtk_shell_builder({"backend_test"});
        builder->set_setup_hook(std::move(setup));
        auto app = builder->build(std::move(context));
        if (!app) {
            std::_Exit(99);
        }
        (*app)->run();
        std::abort();  // run() never returns
    }
};

TEST_F(ShellAppDeathTest, ExitEndsTheProcessWithTheCodeAsked) {
    EXPECT_EXIT(run_with([](shell::Shell& shell) -> Expected<void, std::string> {
                    // From another thread, as a task would ask.
                    std::thread([&shell] { shell.exit_app(7); }).detach();
                    return {};
                }),
                testing::ExitedWithCode(7), "");
}

TEST_F(ShellAppDeathTest, AFailingSetupStopsTheProgram) {
    EXPECT_EXIT(run_with([](shell::Shell&) -> Expected<void, std::string> {
                    return make_unexpected(std::string("no tray"));
                }),
                testing::ExitedWithCode(101), "\\[zelo\\] Failed to setup app: no tray");
}

}  // namespace
}  // namespace zelo::gtk
