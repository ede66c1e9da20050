// The Linux backend in the real web engine: the page bridge, events, the asset origin, the user agent, which
// navigations reach the navigation handler, windows replaced from inside their own callbacks, and requests
// from other threads. Needs a display.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_grants.hpp"
#include "app/main_window.hpp"
#include "base/form_urlencoded.hpp"
#include "gui/main_loop.hpp"
#include "gui/web_view_lookup.hpp"
#include "shell/asset_origin.hpp"
#include "shell/command_grants.hpp"
#include "shell/gtk/graphics_acceleration.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/page_bridge.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"
#include "support/test_desktop.hpp"
#include "support/test_home.hpp"
#include "support/test_server.hpp"
#include "support/toast_watch.hpp"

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

// Test pages report what they see through the bridge command "report" (key, value). Remote pages have no
// bridge: they report to their own server ("GET /report?k=KEY&v=JSON"), which the fixture watches.
constexpr std::string_view kReportScript = R"JS(
function report(k, v) {
  v = v === undefined ? null : v;
  if (window.PageBridge) { return PageBridge.invoke('report', { k: k, v: v }); }
  return fetch('/report?' + new URLSearchParams({ k: k, v: JSON.stringify(v) }), { cache: 'no-store' });
}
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

// A page of the program that answers "test://ping", shows an iframe (?frame=URL; what the frame posts is
// reported as "frame") or a link (?link=URL, a box at 40,40 sized 200x100), and goes to ?go=URL by script
// once it is ready, reporting "went" on the turn after. (A handler of an event from the
// program would not do for that: the engine runs those as if the user had acted.)
const std::string kNavigatingPage = page(R"JS(
var q = new URLSearchParams(location.search);
window.addEventListener('message', function (e) { report('frame', e.data); });
if (q.has('frame')) {
  var f = document.createElement('iframe');
  f.src = q.get('frame');
  document.body.appendChild(f);
}
if (q.has('link')) {
  var a = document.createElement('a');
  a.href = q.get('link');
  if (q.has('target')) { a.target = q.get('target'); }
  if (q.has('handled')) { a.addEventListener('click', function (e) { e.preventDefault(); report('handled'); }); }
  a.textContent = 'follow';
  a.style.cssText = 'display:block;position:absolute;left:40px;top:40px;width:200px;height:100px';
  document.body.appendChild(a);
}
PageBridge.listen('test://ping', function () { report('pong', location.href); }).then(function () {
  report('ready', location.href);
  if (q.has('go')) {
    setTimeout(function () {
      location.href = q.get('go');
      setTimeout(function () { report('went', location.href); }, 0);
    }, 50);
  }
});
)JS");

// That page's URL with one query pair, e.g. nav_page("go", url).
std::string nav_page(const std::string& name, const std::string& value) {
    return shell::app_page_url("nav.html") + "?" + serialize_form_urlencoded({{name, value}});
}

const std::string kTargetPage = page("report('target-loaded', location.href);");

// A page of the program that listens to one event (?event=NAME, else "test://event"), after DELAY_MS.
std::string listener_page(int delay_ms) {
    return page(
        "setTimeout(function () {"
        "  var name = new URLSearchParams(location.search).get('event') || 'test://event';"
        "  PageBridge.listen(name, function (e) { report('event', e.payload); })"
        "    .then(function () { report('subscribed'); });"
        "}, " +
        std::to_string(delay_ms) + ");");
}

// A page that sends the notification named by its query (?title=...&body=...) through the page's notification
// API, after asking for the permission in both the promise and the legacy callback form, and reports what
// it saw. It works the same as a program page (with the bridge) and as a remote one (reporting to its
// server).
const std::string kNotifyingPage = page(R"JS(
var q = new URLSearchParams(location.search);
var legacy = null;
Notification.requestPermission(function (p) { legacy = p; }).then(function (asked) {
  var n = new Notification(q.get('title'), { body: q.get('body'), tag: 't', data: { x: 1 } });
  // Once shown, closed twice: it closes once.
  n.onshow = function () {
    var closes = 0;
    n.onclose = function () { closes++; };
    n.close();
    n.close();
    setTimeout(function () { report('shown', { title: n.title, closes: closes }); }, 0);
  };
  report('notification', { permission: Notification.permission, asked: asked, legacy: legacy,
                           title: n.title, body: n.body, tag: n.tag, target: n instanceof EventTarget,
                           same: n instanceof Notification });
});
)JS");

// The engine's own notifications, in a page that did not get the page API: a frame. It asks for the
// permission and shows a notification titled by its query, and reports the outcome to its parent.
const std::string kEngineNotifyingFrame = R"(<!doctype html><script>
var title = new URLSearchParams(location.search).get('title');
var tell = function (v) { parent.postMessage(v, '*'); };
Notification.requestPermission().then(function (asked) {
  try { new Notification(title); } catch (e) {}
  tell({ permission: Notification.permission, asked: asked });
}, function (e) { tell({ failed: String(e) }); });
</script>)";

// A remote page whose service worker shows a notification titled by the page's query, through the engine's
// own notification path (workers do not get the page API); it reports how that went.
const std::string kWorkerNotifyingPage = page(R"JS(
var title = new URLSearchParams(location.search).get('title');
if (!navigator.serviceWorker) {
  report('worker', 'no service workers');
} else {
  navigator.serviceWorker.register('/sw.js').then(function () {
    return navigator.serviceWorker.ready;
  }).then(function (registration) {
    return registration.showNotification(title, { body: 'from a worker' });
  }).then(function () { report('worker', 'shown'); }, function (e) { report('worker', String(e)); });
}
)JS");

// A remote page that takes whatever the program would hand it: the bridge's event subscription if it has a
// bridge, and the relay's raw DOM events. It tells its own server what it got.
constexpr std::string_view kOutsidePage = R"(<!doctype html><title>outside</title><script>
function tell(path) { fetch(path, { cache: 'no-store' }); }
document.addEventListener('zelo-bridge-event', function () { tell('/heard-raw'); });
var bridge = typeof window.PageBridge;
var ready = function () { tell('/ready?bridge=' + bridge); };
if (window.PageBridge) {
  PageBridge.listen('zelo://sign-in-error', function () { tell('/heard'); }).then(ready, ready);
} else {
  ready();
}
</script>)";

const std::string kFramePage = R"(<!doctype html><script>
var seen = { bridge: typeof window.PageBridge,
             handlers: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelo) };
document.dispatchEvent(new CustomEvent('zelo-bridge-call', { detail: JSON.stringify({ id: 1, cmd: 'report', args: { k: 'from-frame', v: null } }) }));
parent.postMessage(seen, '*');
</script>)";

// The pages of these tests, the program's own and those of the loopback server, may listen to events in every
// window the tests open; the loopback pages may also report.
shell::CommandGrants test_grants() {
    const auto local = shell::GrantOrigin::local();
    const auto loopback = shell::GrantOrigin::remote({"http://127.0.0.1:*"});
    shell::CommandGrants grants;
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"}) {
        grants.allowed[key] = {{local, {"*"}, {}, std::nullopt}, {loopback, {"*"}, {}, std::nullopt}};
    }
    grants.allowed["report"] = {{loopback, {"*"}, {}, std::nullopt}};
    grants.allowed["plugin:opener|open_url"] = {{local, {"opener-*"}, {}, std::nullopt}};
    const auto program = app::make_command_grants();
    grants.global_scopes = program.global_scopes;
    // The program's own grants of the notification service: its pages in the window "main" only.
    for (const char* key : {"plugin:notification|notify", "plugin:notification|is_permission_granted",
                            "plugin:notification|request_permission"}) {
        grants.allowed[key] = program.allowed.at(key);
    }
    return grants;
}

struct Report {
    std::string key;
    json value;
    shell::CallOrigin origin;
};

class Backend : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (test::missing_from_test_desktop(test::DesktopNeed::Display)) {
            return;
        }
        // Before anything reads the desktop's folders: links the shell hands to the desktop reach a fake
        // browser.
        s_browser_home = new test::TestHome;
        auto browser = s_browser_home->root() / "fake-browser";
        test::write_file_bytes(browser,
                               "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.part\" && mv \"$0.part\" \"$0.got\"\n");
        std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
        test::write_file_bytes(
            s_browser_home->data() / "applications/fake-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + browser.string() +
                " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n");
        test::write_file_bytes(s_browser_home->config() / "mimeapps.list",
                               "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
                               "x-scheme-handler/mailto=fake-browser.desktop\n");
        setenv("XDG_DATA_HOME", s_browser_home->data().c_str(), 1);
        setenv("XDG_CONFIG_HOME", s_browser_home->config().c_str(), 1);
        static std::vector<std::uint8_t> bridge = brotli(kBridgePage);
        static std::vector<std::uint8_t> forging = brotli(kForgingPage);
        // Shown in a frame, the index page tells the page around it that it runs.
        static std::vector<std::uint8_t> index =
            brotli(page("if (window.parent !== window) { parent.postMessage('index-ran', '*'); }"
                        "else { report('loaded', location.pathname); }"));
        static std::vector<std::uint8_t> navigating = brotli(kNavigatingPage);
        static std::vector<std::uint8_t> replace = brotli(page("PageBridge.invoke('replace');"));
        static std::vector<std::uint8_t> listener = brotli(listener_page(0));
        static std::vector<std::uint8_t> late = brotli(listener_page(700));
        static std::vector<std::uint8_t> notifying = brotli(kNotifyingPage);
        shell::AppContext context{
            {},
            shell::EmbeddedPages({{"/bridge.html", bridge},
                                  {"/forging.html", forging},
                                  {"/index.html", index},
                                  {"/late.html", late},
                                  {"/listener.html", listener},
                                  {"/nav.html", navigating},
                                  {"/notify.html", notifying},
                                  {"/replace.html", replace}},
                                 {}, {}),
            std::nullopt,
            {},
            {shell::bridge_page_script(), shell::notification_page_script(), shell::opener_link_script()}};
        context.config.product_name = "Zelo";
        context.config.identifier = "app.zeloai.zelo.test";
        context.config.url_schemes = {"zeloai"};
        context.grants = test_grants();

        auto builder = make_gtk_shell_builder({"backend_test"});
        builder->set_command_handler(
            [](shell::Shell& shell, shell::CommandCall& call) { return handle(shell, call); });
        auto app = builder->build(std::move(context));
        ASSERT_TRUE(app) << app.error().text();
        s_app = std::move(*app).release();
    }

    void SetUp() override {
        ZELO_REQUIRE_TEST_DESKTOP(Display);
        ASSERT_NE(s_app, nullptr) << "the shared shell was not built";
        std::lock_guard hold(s_lock);
        s_reports.clear();
        s_servers.clear();
        s_later.reset();
        s_on_replace = nullptr;
        s_asked.clear();
        s_decide = nullptr;
        s_requests.clear();
        s_on_request = nullptr;
        s_downloads.clear();
        s_on_download = nullptr;
        std::filesystem::remove(browser_got());
    }

    void TearDown() override {
        if (s_app == nullptr) {
            return;
        }
        s_decide = nullptr;  // it may refer to the finished test's locals
        s_on_request = nullptr;
        s_on_download = nullptr;
        {
            std::lock_guard hold(s_lock);
            s_servers.clear();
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
    // For an absence that no later event of ours can follow (the work is another process's and tells no
    // one): a lower bound, with the main loop running meanwhile.
    static void pause_without_a_marker(std::chrono::milliseconds lower_bound) { test::pump_for(lower_bound); }
    static void pump_for(std::chrono::milliseconds time) { test::pump_for(time); }

    // Reports of remote pages served by SERVER count as well, from now until the test ends.
    static void watch(const test::TestServer& server) {
        std::lock_guard hold(s_lock);
        s_servers.emplace_back(&server, 0);
    }
    static std::vector<Report> reports() {
        std::lock_guard hold(s_lock);
        auto all = s_reports;
        for (const auto& [server, cleared] : s_servers) {
            const auto requests = server->requests("GET", "/report");
            for (auto request = requests.begin() + static_cast<std::ptrdiff_t>(cleared);
                 request != requests.end(); ++request) {
                Report r;
                for (const auto& [name, value] : parse_form_urlencoded(request->query)) {
                    if (name == "k") {
                        r.key = value;
                    } else if (name == "v") {
                        r.value = json::parse(value, nullptr, false);
                    }
                }
                all.push_back(std::move(r));
            }
        }
        return all;
    }
    static std::optional<Report> report(const std::string& key) {
        for (auto& r : reports()) {
            if (r.key == key) {
                return r;
            }
        }
        return std::nullopt;
    }
    static int count(const std::string& key) {
        auto all = reports();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](auto& r) { return r.key == key; }));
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

    // A window whose navigation handler records every URL it is asked about and answers with s_decide
    // (Allow when unset).
    static shell::WindowRef open_judged(const std::string& label, const std::string& url) {
        shell::WindowDescription description;
        description.label = label;
        description.url = shell::WindowUrl::external(url);
        description.title = "backend test " + label;
        description.on_navigation = judge;
        auto window = shell().build_window(std::move(description));
        EXPECT_TRUE(window) << (window ? "" : window.error().text());
        return window ? *window : shell::WindowRef{};
    }
    static std::vector<std::string> asked() {
        std::lock_guard hold(s_lock);
        return s_asked;
    }
    static bool was_asked(const std::string& url) {
        auto all = asked();
        return std::find(all.begin(), all.end(), url) != all.end();
    }
    static void clear_records() {
        std::lock_guard hold(s_lock);
        s_reports.clear();
        s_asked.clear();
        for (auto& [server, cleared] : s_servers) {
            cleared = server->requests("GET", "/report").size();
        }
    }

    // The web view of a window the fixture opened; the fixture titles them "backend test LABEL".
    static WebKitWebView* web_view(const std::string& label) {
        return test::find_web_view_by_title("backend test " + label);
    }
    static std::string view_uri(const std::string& label) {
        auto* view = web_view(label);
        const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        return uri != nullptr ? uri : "";
    }

    // SCRIPT's value as text, run in the page of a window in WORLD (nullptr: the page's own), or "error:
    // ...".
    static std::string evaluate(const std::string& label, const std::string& script,
                                const char* world = nullptr) {
        struct Outcome {
            bool done = false;
            std::string text;
        };
        auto* view = web_view(label);
        if (view == nullptr) {
            return "error: no such window";
        }
        // Left to the callback should the engine not answer in time.
        auto* outcome = new Outcome;
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, world, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value != nullptr) {
                    gchar* text = jsc_value_to_string(value);
                    out->text = text != nullptr ? text : "";
                    g_free(text);
                    g_object_unref(value);
                } else {
                    out->text = std::string("error: ") + (error != nullptr ? error->message : "?");
                    g_clear_error(&error);
                }
                out->done = true;
            },
            outcome);
        if (!pump_until([&] { return outcome->done; }, 10s)) {
            return "error: no answer";
        }
        auto text = std::move(outcome->text);
        delete outcome;
        return text;
    }

    // A left click on the web view, delivered through GTK's event dispatch as the X server's would be: the
    // engine takes it as the user's. It leaves the shared pointer and keyboard focus alone, which other
    // tests of the session run in parallel with this one rely on.
    static void click_view(WebKitWebView* view, double x, double y, guint modifiers = 0) {
        GtkWidget* widget = GTK_WIDGET(view);
        GdkWindow* target = gtk_widget_get_window(widget);
        GdkDevice* pointer =
            gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
        int root_x = 0;
        int root_y = 0;
        gdk_window_get_origin(target, &root_x, &root_y);
        auto time = static_cast<guint32>(g_get_monotonic_time() / 1000);
        for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            if (type == GDK_MOTION_NOTIFY) {
                event->motion.window = GDK_WINDOW(g_object_ref(target));
                event->motion.time = time;
                event->motion.x = x;
                event->motion.y = y;
                event->motion.x_root = root_x + x;
                event->motion.y_root = root_y + y;
            } else {
                event->button.window = GDK_WINDOW(g_object_ref(target));
                event->button.time = time + 20;
                event->button.x = x;
                event->button.y = y;
                event->button.x_root = root_x + x;
                event->button.y_root = root_y + y;
                event->button.button = 1;
                event->button.state = modifiers | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
            }
            gdk_event_set_device(event, pointer);
            gdk_event_set_source_device(event, pointer);
            gtk_main_do_event(event);
            gdk_event_free(event);
            pump_for(50ms);
        }
    }

    // A key press and release on the window of VIEW, through GTK's event dispatch as the X server's would
    // be, so that tests running beside this one keep the keyboard focus.
    static void press_key(WebKitWebView* view, guint keyval, guint modifiers = 0) {
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GdkWindow* target = gtk_widget_get_window(toplevel);
        GdkDisplay* display = gtk_widget_get_display(toplevel);
        GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
        guint16 keycode = 0;
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) &&
            count > 0) {
            keycode = static_cast<guint16>(keys[0].keycode);
        }
        g_free(keys);
        for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->key.window = GDK_WINDOW(g_object_ref(target));
            event->key.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
            event->key.state = modifiers;
            event->key.keyval = keyval;
            event->key.hardware_keycode = keycode;
            gdk_event_set_device(event, keyboard);
            gtk_main_do_event(event);
            gdk_event_free(event);
            pump_for(30ms);
        }
    }

    // What the promise of EXPRESSION, run in the page of a window, comes to, as text.
    static std::string evaluate_promise(const std::string& label, const std::string& expression) {
        evaluate(label, "window.__testResult = undefined; Promise.resolve(" + expression +
                            ").then(function (v) { window.__testResult = String(v); },"
                            " function (e) { window.__testResult = 'error: ' + e; }); 0");
        std::string result;
        pump_until([&] {
            result =
                evaluate(label, "typeof window.__testResult === 'string' ? window.__testResult : '?pending'");
            return result != "?pending";
        });
        return result;
    }

    static std::string title_of(const std::string& label) {
        auto* view = web_view(label);
        const char* title = view != nullptr ? webkit_web_view_get_title(view) : nullptr;
        return title != nullptr ? title : "";
    }

    // ---- new windows

    // What a new-window handler of the fixture was asked.
    struct Asked {
        std::string url;
        std::optional<shell::LogicalSize> size;
        std::optional<shell::LogicalPosition> position;
        bool has_opener = false;
    };

    // A window whose pages may ask for new windows: each request is recorded and answered by s_on_request
    // (refused when unset). Its navigations are judged as in open_judged.
    // Whether the document at URL has loaded in the "asker" window (the view names a URL as soon as it starts
    // to load it, while the document before it is still there).
    static bool opener_ready(const std::string& url) {
        return evaluate("asker", "document.readyState + ' ' + location.href") == "complete " + url;
    }
    static shell::WindowRef open_opener(const std::string& label, shell::WindowUrl url) {
        shell::WindowDescription description;
        description.label = label;
        description.url = std::move(url);
        description.title = "backend test " + label;
        description.on_navigation = judge;
        description.on_new_window =
            [](const shell::NewWindowRequest& request) -> std::optional<shell::WindowRef> {
            {
                std::lock_guard hold(s_lock);
                s_requests.push_back(
                    {request.url, request.size, request.position, request.opener != nullptr});
            }
            return s_on_request ? s_on_request(request) : std::nullopt;
        };
        auto window = shell().build_window(std::move(description));
        EXPECT_TRUE(window) << (window ? "" : window.error().text());
        return window ? *window : shell::WindowRef{};
    }
    static std::vector<Asked> requests() {
        std::lock_guard hold(s_lock);
        return s_requests;
    }

    // The window the program would build for REQUEST: labelled LABEL, on the request's environment, of the
    // size asked for (600 x 700 without), its navigations judged as in open_judged.
    static Expected<shell::WindowRef, shell::ShellError> build_for(const shell::NewWindowRequest& request,
                                                                   const std::string& label) {
        shell::WindowDescription description;
        description.label = label;
        description.url = shell::WindowUrl::external(request.url);
        description.title = "backend test " + label;
        description.inner_size = request.size.value_or(shell::LogicalSize{600, 700});
        description.position = request.position;
        description.opener = request.opener;
        description.on_navigation = judge;
        return shell().build_window(std::move(description));
    }
    static std::function<std::optional<shell::WindowRef>(const shell::NewWindowRequest&)> accept_as(
        std::string label) {
        return [label](const shell::NewWindowRequest& request) -> std::optional<shell::WindowRef> {
            auto built = build_for(request, label);
            EXPECT_TRUE(built) << (built ? "" : built.error().text());
            return built ? std::optional(*built) : std::nullopt;
        };
    }

    static shell::NavigationDecision judge(const std::string& asked) {
        {
            std::lock_guard hold(s_lock);
            s_asked.push_back(asked);
        }
        return s_decide ? s_decide(asked) : shell::NavigationDecision::Allow;
    }
    static int times_asked(const std::string& url) {
        auto all = asked();
        return static_cast<int>(std::count(all.begin(), all.end(), url));
    }

    static int toplevel_count() {
        GList* toplevels = gtk_window_list_toplevels();
        int n = static_cast<int>(g_list_length(toplevels));
        g_list_free(toplevels);
        return n;
    }

    // What the fake browser was last handed.
    static std::filesystem::path browser_got() {
        return s_browser_home != nullptr ? s_browser_home->root() / "fake-browser.got"
                                         : std::filesystem::path();
    }
    static std::optional<std::string> browser_received(std::chrono::milliseconds timeout) {
        std::optional<std::string> got;
        pump_until(
            [&] {
                if (std::filesystem::exists(browser_got())) {
                    got = test::file_bytes(browser_got());
                }
                return got.has_value();
            },
            timeout);
        return got;
    }

    // ---- downloads

    // What a window's download handler was handed, in order, with the window it was handed for.
    struct SeenDownload {
        shell::DownloadEvent event;
        std::string window;
    };

    // A window showing URL whose download handler records every event and answers a started download with
    // s_on_download (refused when unset); with DownloadHandling::None it has no handler.
    enum class DownloadHandling { Recorded, None };
    static shell::WindowRef open_downloading(const std::string& label, const std::string& url,
                                             DownloadHandling handling = DownloadHandling::Recorded) {
        shell::WindowDescription description;
        description.label = label;
        description.url = shell::WindowUrl::external(url);
        description.title = "backend test " + label;
        // As the program's windows have: with it, the shell decides what a response of the page becomes.
        description.on_navigation = [](const std::string&) { return shell::NavigationDecision::Allow; };
        if (handling == DownloadHandling::Recorded) {
            description.on_download = [](const shell::WindowRef& window, shell::DownloadEvent& event) {
                s_downloads.push_back({event, window.label});
                return event.kind == shell::DownloadEvent::Kind::Started && s_on_download &&
                       s_on_download(event);
            };
        }
        auto window = shell().build_window(std::move(description));
        EXPECT_TRUE(window) << (window ? "" : window.error().text());
        return window ? *window : shell::WindowRef{};
    }
    static std::vector<SeenDownload> downloads_of(shell::DownloadEvent::Kind kind) {
        std::vector<SeenDownload> seen;
        std::copy_if(s_downloads.begin(), s_downloads.end(), std::back_inserter(seen),
                     [kind](const SeenDownload& d) { return d.event.kind == kind; });
        return seen;
    }
    static bool download_finished() { return !downloads_of(shell::DownloadEvent::Kind::Finished).empty(); }
    // The names in FOLDER, sorted.
    static std::vector<std::string> folder_names(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every download started from now on is allowed, at PATH.
    static void save_downloads_at(const std::filesystem::path& path) {
        s_on_download = [path](shell::DownloadEvent& event) {
            event.path = path;
            return true;
        };
    }
    // Between the cases of one test: the last case's records and servers are gone.
    static void start_afresh() {
        std::lock_guard hold(s_lock);
        s_reports.clear();
        s_servers.clear();
        s_downloads.clear();
    }

    static inline std::vector<SeenDownload> s_downloads;
    static inline std::function<bool(shell::DownloadEvent&)> s_on_download;

    static inline test::TestHome* s_browser_home = nullptr;
    static inline std::vector<Asked> s_requests;
    static inline std::function<std::optional<shell::WindowRef>(const shell::NewWindowRequest&)> s_on_request;

    static inline shell::ShellApp* s_app = nullptr;
    static inline std::mutex s_lock;
    static inline std::vector<Report> s_reports;
    // Watched servers, with the number of reports that came before the records were last cleared.
    static inline std::vector<std::pair<const test::TestServer*, std::size_t>> s_servers;
    static inline std::optional<shell::CommandReply> s_later;
    static inline std::function<void(shell::Shell&, shell::CommandCall&)> s_on_replace;
    static inline std::vector<std::string> s_asked;
    static inline std::function<shell::NavigationDecision(const std::string&)> s_decide;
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
    server.on("GET", "/nothing").reply(204, "", "text/plain");
    auto window = open("keeps", shell::WindowUrl::app_page("listener.html"));
    ASSERT_TRUE(pump_until([] { return has_reports({"subscribed"}); }));
    ASSERT_TRUE(shell().navigate_window(window, server.url("/nothing")));
    ASSERT_TRUE(pump_until([&] { return server.requests().size() == 1; }));
    // The engine drops the answer without content, and the load ends; a round trip then shows which
    // document the view holds.
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(web_view("keeps")); }))
        << "the navigation to the answer without content never ended";
    EXPECT_EQ(evaluate("keeps", "location.href"), shell::app_page_url("listener.html"));
    shell().emit("test://event", 7);
    ASSERT_TRUE(pump_until([] { return count("event") == 1; }, 5s))
        << "the page still listens but lost the event";
    EXPECT_EQ(count("subscribed"), 1) << "the page was loaded again";
}

TEST_F(Backend, AnEventSentWhileLoadingWaitsForAListenerThatComesLater) {
    open("late", shell::WindowUrl::external(shell::app_page_url("late.html?event=test://late")));
    shell().emit("test://late", "sent early");
    ASSERT_TRUE(pump_until([] { return has_reports({"event"}); }));
    EXPECT_EQ(report("event")->value, "sent early");
}

TEST_F(Backend, APageCannotChooseItsLabelOrItsUrl) {
    open("w2", shell::WindowUrl::app_page("forging.html"));
    ASSERT_TRUE(pump_until([] { return has_reports({"forged"}); }));
    auto origin = report("forged")->origin;
    EXPECT_EQ(origin.window_label, "w2");
    EXPECT_EQ(origin.page_url, shell::app_page_url("forging.html"));
}

// The bridge belongs to the program's own pages: a remote document shown in a window has no page API and no
// relay, and the program's events never reach it, while the program's page in the next window gets both.
TEST_F(Backend, RemoteDocumentsGetNoBridgeAndHearNoEvents) {
    test::TestServer server;
    server.on("GET", "/outside.html").reply(200, std::string(kOutsidePage), "text/html");
    open("outside", shell::WindowUrl::external(server.url("/outside.html")));
    open("own", shell::WindowUrl::external(shell::app_page_url("listener.html?event=zelo://sign-in-error")));
    ASSERT_TRUE(
        pump_until([&] { return !server.requests("GET", "/ready").empty() && has_reports({"subscribed"}); }));
    EXPECT_EQ(server.requests("GET", "/ready").front().query, "bridge=undefined");
    const std::string world(shell::kBridgeWorld);
    EXPECT_EQ(evaluate("outside", "typeof window.__zeloRelay", world.c_str()), "undefined");
    EXPECT_EQ(evaluate("own", "typeof window.__zeloRelay", world.c_str()), "object");

    shell().emit("zelo://sign-in-error", "That email and password don't match.");
    ASSERT_TRUE(pump_until([] { return has_reports({"event"}); }));
    EXPECT_EQ(report("event")->value, "That email and password don't match.");
    // The remote page's own request, asked for after the event went to every window: had the event reached
    // the page, its report went out before this one.
    EXPECT_EQ(evaluate("outside", "tell('/after-event'); 'sent'"), "sent");
    ASSERT_TRUE(pump_until([&] { return !server.requests("GET", "/after-event").empty(); }))
        << "the remote page's request after the event did not arrive";
    EXPECT_TRUE(server.requests("GET", "/heard").empty()) << "the remote page heard the program's event";
    EXPECT_TRUE(server.requests("GET", "/heard-raw").empty()) << "the relay delivered to the remote page";
}

TEST_F(Backend, FramesReachNothing) {
    test::TestServer server;
    server.on("GET", "/frame.html").reply(200, kFramePage, "text/html");
    open("w3", shell::WindowUrl::external(nav_page("frame", server.url("/frame.html"))));
    ASSERT_TRUE(pump_until([] { return has_reports({"frame"}); }));
    EXPECT_EQ(report("frame")->value, (json{{"bridge", "undefined"}, {"handlers", "undefined"}}));
    // The frame's own call went out before it posted what it saw; the page around it reported that later,
    // through the same channel, so the frame's call would be in by now.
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

// The engine cannot tell an iframe's navigation from the page's when it starts; the handler, whose Deny sends
// a URL to the user's browser, must still hear only of the page's own.
TEST_F(Backend, FramesAreNeverJudged) {
    test::TestServer server;
    // The frame moves on by itself, as an embedded widget does.
    server.on("GET", "/frame.html")
        .reply(200, "<!doctype html><p>frame</p><script>location.replace('/frame-next.html');</script>",
               "text/html");
    // Its next document says it runs: that is after every judgment of the frame's navigation.
    server.on("GET", "/frame-next.html")
        .reply(200, "<!doctype html><p>next</p><script>parent.postMessage('next', '*');</script>",
               "text/html");
    // As the program's handler does with a foreign URL: deny it (and hand it to the browser).
    s_decide = [](const std::string& url) {
        return url.starts_with("http") ? shell::NavigationDecision::Deny : shell::NavigationDecision::Allow;
    };
    const auto page_url = nav_page("frame", server.url("/frame.html"));
    open_judged("framed", page_url);
    ASSERT_TRUE(pump_until([] { return report("frame").has_value(); })) << "the iframe did not load";
    EXPECT_EQ(report("frame")->value, "next");
    EXPECT_EQ(server.requests("GET", "/frame.html").size(), 1u);
    auto all = asked();
    EXPECT_LE(std::count(all.begin(), all.end(), page_url), 1);
    for (const auto& url : all) {
        EXPECT_EQ(url, page_url) << "the handler was asked about a frame's navigation";
    }
    EXPECT_EQ(view_uri("framed"), page_url);
}

// A navigation the page starts by script is judged once, at its response, when it can load in the view; one
// that cannot load (it could only start a desktop handler) is dropped without asking the policy. Denied or
// dropped, it leaves the page as it was.
TEST_F(Backend, AScriptNavigationOfThePageIsJudgedOnce) {
    test::TestServer server;
    server.on("GET", "/target.html").reply(200, kTargetPage, "text/html");
    watch(server);
    struct Case {
        const char* name;
        std::string url;
        shell::NavigationDecision decision;
        bool reaches_server;
        bool loads;
        bool judged;
    };
    const Case cases[] = {
        {"loopback page, denied", server.url("/target.html"), shell::NavigationDecision::Deny, true, false,
         true},
        {"loopback page, allowed", server.url("/target.html"), shell::NavigationDecision::Allow, true, true,
         true},
        {"mailto, even were it allowed", "mailto:someone@example.com", shell::NavigationDecision::Allow,
         false, false, false},
        {"another handler's scheme", "zelo-probe:x", shell::NavigationDecision::Allow, false, false, false},
    };
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_records();
        s_decide = [&c](const std::string& url) {
            return url == c.url ? c.decision : shell::NavigationDecision::Allow;
        };
        const auto page_url = nav_page("go", c.url);
        auto window = open_judged("scripted", page_url);
        if (c.loads) {
            // A remote page's report can reach its server before the view has taken in the navigation.
            ASSERT_TRUE(
                pump_until([&] { return has_reports({"target-loaded"}) && view_uri("scripted") == c.url; }));
        } else if (c.judged) {
            // Judged at its response, the load ends there.
            ASSERT_TRUE(pump_until([&] { return was_asked(c.url); }));
            ASSERT_TRUE(pump_until([] { return !webkit_web_view_is_loading(web_view("scripted")); }))
                << "the denied load did not end";
        } else {
            // The engine took up the navigation before the page's next turn.
            ASSERT_TRUE(pump_until([&] { return report("went") && report("went")->value == page_url; }));
        }
        if (!c.loads) {
            // Still the same document, with its listeners; its answer comes after what it asked before.
            shell().emit("test://ping", nullptr);
            ASSERT_TRUE(pump_until([] { return has_reports({"pong"}); }));
            EXPECT_EQ(report("pong")->value, page_url);
        }
        served += c.reaches_server ? 1 : 0;
        const auto expected_asked =
            c.judged ? std::vector<std::string>{page_url, c.url} : std::vector<std::string>{page_url};
        EXPECT_EQ(asked(), expected_asked);
        EXPECT_EQ(server.requests("GET", "/target.html").size(), static_cast<size_t>(served));
        if (!c.loads) {
            EXPECT_FALSE(report("target-loaded"));
            EXPECT_EQ(view_uri("scripted"), page_url);
        } else {
            EXPECT_EQ(view_uri("scripted"), c.url);
        }
        ASSERT_TRUE(shell().destroy_window(window));
        pump_for(100ms);
    }
}

TEST_F(Backend, ARedirectIsJudgedAtItsFinalUrl) {
    test::TestServer server;
    server.on("GET", "/hop").reply(302, "", "text/plain").with_header("Location", server.url("/final.html"));
    server.on("GET", "/final.html").reply(200, kTargetPage, "text/html");
    watch(server);
    const auto page_url = shell::app_page_url("nav.html");
    auto window = open_judged("redirected", page_url);
    ASSERT_TRUE(pump_until([] { return has_reports({"ready"}); }));
    ASSERT_TRUE(shell().navigate_window(window, server.url("/hop")));
    ASSERT_TRUE(pump_until([] { return has_reports({"target-loaded"}); }));
    // The handler hears of navigations in turn: once it is asked about the next one, no more of the
    // redirect can come.
    const auto next_url = nav_page("after", "redirect");
    ASSERT_TRUE(shell().navigate_window(window, next_url));
    ASSERT_TRUE(pump_until([&] { return was_asked(next_url); }));
    EXPECT_EQ(asked(), (std::vector<std::string>{page_url, server.url("/final.html"), next_url}));
}

// The user's click is judged before anything is requested, and its response is not judged again.
TEST_F(Backend, AClickIsJudgedAtTheClick) {
    test::TestServer server;
    server.on("GET", "/clicked.html").reply(200, kTargetPage, "text/html");
    watch(server);
    struct Case {
        const char* name;
        std::string href;
        shell::NavigationDecision decision;
    };
    const Case cases[] = {
        {"denied", server.url("/clicked.html"), shell::NavigationDecision::Deny},
        {"allowed", server.url("/clicked.html"), shell::NavigationDecision::Allow},
        // The response keeps the link's fragment, so it is still the load the click judged.
        {"allowed, with a fragment", server.url("/clicked.html#part"), shell::NavigationDecision::Allow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool allowed = c.decision == shell::NavigationDecision::Allow;
        clear_records();
        std::optional<size_t> requests_when_asked;
        s_decide = [&](const std::string& url) {
            if (url != c.href) {
                return shell::NavigationDecision::Allow;
            }
            requests_when_asked = server.requests("GET", "/clicked.html").size();
            return c.decision;
        };
        const auto page_url = nav_page("link", c.href);
        auto window = open_judged("clicked", page_url);
        ASSERT_TRUE(pump_until([] { return has_reports({"ready"}); }));
        const auto requests_before = server.requests("GET", "/clicked.html").size();
        auto* view = web_view("clicked");
        ASSERT_NE(view, nullptr);
        click_view(view, 140, 90);
        if (allowed) {
            ASSERT_TRUE(
                pump_until([&] { return has_reports({"target-loaded"}) && view_uri("clicked") == c.href; }));
        } else {
            ASSERT_TRUE(pump_until([&] { return was_asked(c.href); }));
        }
        EXPECT_EQ(view_uri("clicked"), allowed ? c.href : page_url);
        // A later navigation that loads: the handler hears of navigations in turn, and a denied click that
        // went ahead anyway would have sent its request before this page is shown.
        const auto next_url = nav_page("after", "click");
        ASSERT_TRUE(shell().navigate_window(window, next_url));
        ASSERT_TRUE(pump_until([&] { return view_uri("clicked") == next_url && count("ready") == 2; }))
            << "the next page did not load";
        EXPECT_EQ(asked(), (std::vector<std::string>{page_url, c.href, next_url}));
        EXPECT_EQ(requests_when_asked, requests_before) << "asked only after the request went out";
        EXPECT_EQ(server.requests("GET", "/clicked.html").size(), requests_before + (allowed ? 1 : 0));
        ASSERT_TRUE(shell().destroy_window(window));
        pump_for(100ms);
    }
}

// The program's pages hold the bridge and the sign-in form: a remote page that frames one gets nothing shown
// in the frame, so the framed page's script never runs, and every served page says so in its headers.
TEST_F(Backend, RemotePagesCannotFrameTheProgramsPages) {
    test::TestServer server;
    watch(server);
    server.on("GET", "/framing.html")
        .reply(200,
               page(R"JS(
window.addEventListener('message', function (e) { report('framed-page-ran', e.data); });
var frame = document.createElement('iframe');
frame.src = ')JS" + shell::app_page_url("index.html") +
                    R"JS(';
document.body.appendChild(frame);
report('framing');
)JS"),
               "text/html");
    open("framing", shell::WindowUrl::external(server.url("/framing.html")));
    ASSERT_TRUE(pump_until([] { return has_reports({"framing"}); }));
    // Framed, the page would have run well within this. A refused frame fires no load event, so no event of
    // the page's comes after the moment it would have run.
    pause_without_a_marker(2s);
    EXPECT_FALSE(report("framed-page-ran")) << "the program's page ran inside a remote page's frame";

    open("own-page", shell::WindowUrl::app_page("index.html"));
    ASSERT_TRUE(pump_until([] { return has_reports({"loaded"}); }));
    // The engine keeps the headers of the program's own scheme from the view's resource; a fetch shows them.
    auto header = [](const char* name) {
        return evaluate_promise(
            "own-page",
            std::string("fetch('/index.html').then(function (r) { return r.headers.get('") + name + "'); })");
    };
    EXPECT_EQ(header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(header("X-Frame-Options"), "DENY");
}

// A page that cannot be loaded leaves the window on a page of the program's, which names what failed and
// offers "Try again"; the keys reload and go back and forward from there as anywhere.
TEST_F(Backend, AFailedLoadShowsTheErrorPageAndTheWindowRecovers) {
    const auto port = test::unused_port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string failing = "http://" + host + "/page.html";
    open("stuck", shell::WindowUrl::external(failing));
    ASSERT_TRUE(pump_until([] { return title_of("stuck") == "Page not loaded"; }))
        << "no error page; the title is " << title_of("stuck");
    auto* view = web_view("stuck");
    EXPECT_EQ(view_uri("stuck"), failing);
    EXPECT_EQ(evaluate("stuck", "document.getElementById('host').textContent"), host);
    EXPECT_NE(evaluate("stuck", "document.getElementById('reason').textContent"), "");
    EXPECT_EQ(evaluate("stuck", "document.getElementById('retry').textContent"), "Try again");
    // Nothing of the program's reaches it, and it is no more than the failed URL's origin.
    EXPECT_EQ(evaluate("stuck", "typeof window.PageBridge"), "undefined");
    const std::string world(shell::kBridgeWorld);
    EXPECT_EQ(evaluate("stuck", "typeof window.__zeloRelay", world.c_str()), "undefined");
    EXPECT_EQ(evaluate("stuck", "location.origin"), "http://" + host);
    // The server comes up; a click on "Try again" loads the page that failed.
    test::TestServer server(port);
    watch(server);
    server.on("GET", "/page.html").reply(200, page("report('page', location.href);"), "text/html");
    server.on("GET", "/next.html").reply(200, page("report('next', location.href);"), "text/html");
    const auto box = json::parse(evaluate("stuck",
                                          "JSON.stringify((function (r) { return [r.left + r.width / 2, "
                                          "r.top + r.height / 2]; })(document.getElementById('retry')"
                                          ".getBoundingClientRect()))"),
                                 nullptr, false);
    ASSERT_TRUE(box.is_array()) << box;
    click_view(view, box[0].get<double>(), box[1].get<double>());
    ASSERT_TRUE(pump_until([] { return count("page") == 1; })) << "Try again did not load the page";
    EXPECT_EQ(view_uri("stuck"), failing);

    // F5 and Ctrl+R load it again.
    press_key(view, GDK_KEY_F5);
    ASSERT_TRUE(pump_until([] { return count("page") == 2; })) << "F5 did not reload";
    press_key(view, GDK_KEY_r, GDK_CONTROL_MASK);
    ASSERT_TRUE(pump_until([] { return count("page") == 3; })) << "Ctrl+R did not reload";

    // Alt+Left and Alt+Right move through the history.
    ASSERT_TRUE(shell().navigate_window(*shell().find_window("stuck"), server.url("/next.html")));
    ASSERT_TRUE(pump_until([] { return count("next") == 1; }));
    // The page's script can report before the engine has put the load into the view's history; a key
    // pressed before then has no page to go back to.
    ASSERT_TRUE(pump_until([&] { return webkit_web_view_can_go_back(view) != FALSE; }));
    press_key(view, GDK_KEY_Left, GDK_MOD1_MASK);
    EXPECT_TRUE(pump_until([&] { return view_uri("stuck") == failing; })) << "Alt+Left did not go back";
    ASSERT_TRUE(pump_until([&] { return webkit_web_view_can_go_forward(view) != FALSE; }));
    press_key(view, GDK_KEY_Right, GDK_MOD1_MASK);
    EXPECT_TRUE(pump_until([&] { return view_uri("stuck") == server.url("/next.html"); }))
        << "Alt+Right did not go forward";
}

TEST_F(Backend, TheZoomKeysStepTheZoomLevel) {
    open("zoomed", shell::WindowUrl::app_page("index.html"));
    ASSERT_TRUE(pump_until([] { return has_reports({"loaded"}); }));
    auto* view = web_view("zoomed");
    struct Case {
        const char* name;
        guint keyval;
        guint modifiers;
        double level;
    };
    const Case cases[] = {
        {"Ctrl +", GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK, 1.1},
        {"Ctrl =", GDK_KEY_equal, GDK_CONTROL_MASK, 1.25},
        {"Ctrl 0", GDK_KEY_0, GDK_CONTROL_MASK, 1.0},
        {"Ctrl -", GDK_KEY_minus, GDK_CONTROL_MASK, 0.9},
        {"keypad Ctrl -", GDK_KEY_KP_Subtract, GDK_CONTROL_MASK, 0.8},
        {"- alone is the page's", GDK_KEY_minus, 0, 0.8},
        {"keypad Ctrl 0", GDK_KEY_KP_0, GDK_CONTROL_MASK, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        press_key(view, c.keyval, c.modifiers);
        EXPECT_NEAR(webkit_web_view_get_zoom_level(view), c.level, 0.001);
    }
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
        ZELO_REQUIRE_TEST_DESKTOP(Display);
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

// The engine's web process starts with the shell, before the setup hook: whatever setup does before the first
// window (a slow secret store, the tray) runs while the engine starts instead of ahead of it. The hook holds
// the loop until the process shows up, so it cannot have been started by anything the loop does later.
TEST_F(ShellAppDeathTest, TheWebProcessStartsBeforeSetup) {
    EXPECT_EXIT(run_with([](shell::Shell& shell) -> Expected<void, std::string> {
                    bool started = false;
                    for (int step = 0; step < 200 && !started; ++step) {
                        started = test::count_descendants_running(::getpid(), "WebKitWebProcess") == 1;
                        if (!started) {
                            std::this_thread::sleep_for(100ms);
                        }
                    }
                    shell.exit_app(started ? 0 : 3);
                    return {};
                }),
                testing::ExitedWithCode(0), "");
}

// ---- new windows
// ---------------------------------------------------------------------------------------------

// A remote page that opens windows when told to (from the test, which the engine counts as the user's act),
// and a page for the new window that tells its server whether it has an opener.
constexpr std::string_view kRemoteOpenerPage = R"(<!doctype html><title>opener</title><body>
<a id=blank target=_blank style="display:block;position:absolute;left:40px;top:40px;width:200px;height:100px">blank</a>
<a id=plain style="display:block;position:absolute;left:40px;top:200px;width:200px;height:100px">plain</a>
<script>
var q = new URLSearchParams(location.search);
if (q.has('to')) { blank.href = q.get('to'); plain.href = q.get('to'); }
if (q.has('unasked')) {
  var w = window.open(q.get('unasked'));
  fetch('/report?' + new URLSearchParams({ k: 'unasked-open', v: JSON.stringify(w !== null) }));
}
</script>)";
// The policy every view of the program has on this machine: off without a GPU, the engine's own otherwise.
WebKitHardwareAccelerationPolicy machine_acceleration_policy() {
    if (choose_acceleration(read_graphics_facts()) == Acceleration::Never) {
        return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    }
    auto* defaults = webkit_settings_new();
    const auto policy = webkit_settings_get_hardware_acceleration_policy(defaults);
    g_object_unref(defaults);
    return policy;
}

constexpr std::string_view kPopupPage = R"(<!doctype html><title>popup</title><script>
fetch('/report?' + new URLSearchParams({ k: 'popup', v: JSON.stringify({ opener: window.opener !== null }) }));
</script>)";

TEST_F(Backend, WindowOpenAsksTheHandlerWithWhatThePageAskedFor) {
    test::TestServer server;
    server.on("GET", "/opener.html").reply(200, std::string(kRemoteOpenerPage), "text/html");
    server.on("GET", "/popup.html").reply(200, std::string(kPopupPage), "text/html");
    watch(server);
    open_opener("asker", shell::WindowUrl::external(server.url("/opener.html")));
    ASSERT_TRUE(pump_until([&] { return opener_ready(server.url("/opener.html")); }));

    struct Case {
        const char* features;
        std::optional<shell::LogicalSize> size;
        std::optional<shell::LogicalPosition> position;
    };
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"noopener=0", std::nullopt, std::nullopt},
        {"width=420,height=310", shell::LogicalSize{420, 310}, std::nullopt},
        {"width=420,height=310,left=30,top=40", shell::LogicalSize{420, 310}, shell::LogicalPosition{30, 40}},
        {"left=30,top=40", std::nullopt, shell::LogicalPosition{30, 40}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("features: ") + c.features);
        clear_records();
        {
            std::lock_guard hold(s_lock);
            s_requests.clear();
        }
        const std::string label = "popup-" + std::to_string(++n);
        s_on_request = accept_as(label);
        const std::string url = server.url("/popup.html?n=" + std::to_string(n));
        ASSERT_EQ(evaluate("asker", "window.__w = window.open('" + url + "', '_blank', '" + c.features +
                                        "'); String(window.__w !== null)"),
                  "true");
        ASSERT_TRUE(pump_until([&] { return !requests().empty(); }));
        const auto asked = requests().front();
        EXPECT_EQ(asked.url, url);
        EXPECT_TRUE(asked.has_opener);
        ASSERT_EQ(asked.size.has_value(), c.size.has_value());
        if (c.size) {
            EXPECT_EQ(asked.size->width, c.size->width);
            EXPECT_EQ(asked.size->height, c.size->height);
        }
        ASSERT_EQ(asked.position.has_value(), c.position.has_value());
        if (c.position) {
            EXPECT_EQ(asked.position->x, c.position->x);
            EXPECT_EQ(asked.position->y, c.position->y);
        }

        // The window built on the request is the page's window: it loads, knows its opener, and the opener's
        // handle on it is open.
        ASSERT_TRUE(pump_until([] { return report("popup").has_value(); }));
        EXPECT_EQ(report("popup")->value, (json{{"opener", true}}));
        EXPECT_EQ(evaluate("asker", "String(window.__w.closed)"), "false");
        ASSERT_TRUE(shell().find_window(label));
        auto* view = web_view(label);
        ASSERT_NE(view, nullptr);
        // It shares its opener's web process, so it draws the way this machine's views all do.
        for (auto* drawn : {web_view("asker"), view}) {
            EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(drawn)),
                      machine_acceleration_policy());
        }
        const auto expected = c.size.value_or(shell::LogicalSize{600, 700});
        EXPECT_TRUE(pump_until(
            [&] {
                return gtk_widget_get_allocated_width(GTK_WIDGET(view)) == static_cast<int>(expected.width) &&
                       gtk_widget_get_allocated_height(GTK_WIDGET(view)) == static_cast<int>(expected.height);
            },
            3s))
            << gtk_widget_get_allocated_width(GTK_WIDGET(view)) << "x"
            << gtk_widget_get_allocated_height(GTK_WIDGET(view));
        EXPECT_EQ(server.requests("GET", "/popup.html").size(), static_cast<size_t>(n));
        ASSERT_TRUE(shell().destroy_window(*shell().find_window(label)));
        pump_for(100ms);
    }
}

// Refused outright, or answered with a window that did not take the page's environment: the page's handle on
// its new window is closed, and nothing of it stays in the program. An environment is taken once only.
TEST_F(Backend, ARefusedNewWindowLeavesNothingBehind) {
    test::TestServer server;
    server.on("GET", "/opener.html").reply(200, std::string(kRemoteOpenerPage), "text/html");
    server.on("GET", "/popup.html").reply(200, std::string(kPopupPage), "text/html");
    open_opener("asker", shell::WindowUrl::external(server.url("/opener.html")));
    ASSERT_TRUE(pump_until([&] { return opener_ready(server.url("/opener.html")); }));

    std::optional<shell::ShellError> second_take;
    std::shared_ptr<shell::OpenerEnvironment> kept;
    struct Case {
        const char* name;
        std::function<std::optional<shell::WindowRef>(const shell::NewWindowRequest&)> answer;
        bool page_sees_closed;
        int program_windows_after;  // besides the opener
    };
    const Case cases[] = {
        {"refused, its environment kept",
         [&](const shell::NewWindowRequest& request) -> std::optional<shell::WindowRef> {
             kept = request.opener;
             return std::nullopt;
         },
         true, 0},
        {"a window of its own",
         [](const shell::NewWindowRequest& request) -> std::optional<shell::WindowRef> {
             auto copy = request;
             copy.opener = nullptr;
             auto built = build_for(copy, "own");
             return built ? std::optional(*built) : std::nullopt;
         },
         true, 1},
        {"taken, then taken again",
         [&](const shell::NewWindowRequest& request) -> std::optional<shell::WindowRef> {
             auto first = build_for(request, "first");
             auto again = build_for(request, "again");
             if (!again) {
                 second_take = again.error();
             }
             return first ? std::optional(*first) : std::nullopt;
         },
         false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto toplevels = toplevel_count();
        {
            std::lock_guard hold(s_lock);
            s_requests.clear();
        }
        s_on_request = c.answer;
        const std::string url = server.url("/popup.html");
        evaluate("asker", "window.__w = window.open('" + url + "', '_blank', 'width=300,height=300'); 0");
        ASSERT_TRUE(pump_until([&] { return !requests().empty(); }));
        const std::string closed = c.page_sees_closed ? "true" : "false";
        EXPECT_TRUE(pump_until([&] { return evaluate("asker", "String(window.__w.closed)") == closed; }, 5s));
        // Windows are built and dropped on this loop.
        ASSERT_TRUE(test::settle_loop());
        EXPECT_EQ(shell().windows().size(), static_cast<size_t>(1 + c.program_windows_after));
        EXPECT_EQ(toplevel_count(), toplevels + c.program_windows_after);
        for (const auto& window : shell().windows()) {
            if (window.label != "asker") {
                ASSERT_TRUE(shell().destroy_window(window));
            }
        }
        pump_for(100ms);
    }
    ASSERT_TRUE(second_take.has_value());
    EXPECT_NE(second_take->text().find("already taken"), std::string::npos) << second_take->text();
    // An environment whose request is over cannot be taken later either.
    ASSERT_NE(kept, nullptr);
    auto late = build_for(
        shell::NewWindowRequest{server.url("/popup.html"), std::nullopt, std::nullopt, kept}, "late");
    EXPECT_FALSE(late.has_value());
    EXPECT_FALSE(shell().find_window("late"));
}

// Without the user's act the engine's popup blocker stops window.open before anyone is asked; a window
// without a new-window handler gets no new window at all.
TEST_F(Backend, NewWindowsNeedTheUsersActAndAHandler) {
    test::TestServer server;
    server.on("GET", "/opener.html").reply(200, std::string(kRemoteOpenerPage), "text/html");
    server.on("GET", "/popup.html").reply(200, std::string(kPopupPage), "text/html");
    watch(server);
    s_on_request = accept_as("never");
    open_opener("asker", shell::WindowUrl::external(server.url("/opener.html?unasked=/popup.html")));
    ASSERT_TRUE(pump_until([] { return report("unasked-open").has_value(); }));
    EXPECT_EQ(report("unasked-open")->value, false);

    open_judged("no-handler", server.url("/opener.html"));
    // The view names the URL it goes to before the page is in; the page's own answer says it is.
    ASSERT_TRUE(pump_until([&] {
        return evaluate("no-handler", "document.readyState + ' ' + location.href") ==
               "complete " + server.url("/opener.html");
    }));
    EXPECT_EQ(evaluate("no-handler", "String(window.open('/popup.html', '_blank', 'width=300,height=300'))"),
              "null");
    // A request of the page's own after its window.open: a popup's would have reached the server first.
    evaluate("no-handler", "fetch('/after-open', { cache: 'no-store' }); 0");
    ASSERT_TRUE(pump_until([&] { return !server.requests("GET", "/after-open").empty(); }));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(server.requests("GET", "/popup.html").empty());
    EXPECT_FALSE(shell().find_window("never"));
}

// The new window's first load is the new window's to judge, once: a denied page never reaches its server.
TEST_F(Backend, TheNewWindowsHandlerJudgesItsFirstLoad) {
    test::TestServer server;
    test::TestServer outsider;
    server.on("GET", "/opener.html").reply(200, std::string(kRemoteOpenerPage), "text/html");
    server.on("GET", "/popup.html").reply(200, std::string(kPopupPage), "text/html");
    outsider.on("GET", "/popup.html").reply(200, std::string(kPopupPage), "text/html");
    server.on("GET", "/after.html").reply(200, std::string(kPopupPage), "text/html");
    open_opener("asker", shell::WindowUrl::external(server.url("/opener.html")));
    ASSERT_TRUE(pump_until([&] { return opener_ready(server.url("/opener.html")); }));
    const std::string denied = outsider.url("/popup.html");
    s_decide = [denied](const std::string& url) {
        return url == denied ? shell::NavigationDecision::Deny : shell::NavigationDecision::Allow;
    };

    struct Case {
        std::string url;
        const test::TestServer* server;
        size_t served;
    };
    const Case cases[] = {{denied, &outsider, 0}, {server.url("/popup.html"), &server, 1}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string label = "judged-" + std::to_string(++n);
        s_on_request = accept_as(label);
        const auto reports_before = server.requests("GET", "/report").size();
        evaluate("asker", "window.open('" + c.url + "', '_blank', 'width=300,height=300'); 0");
        ASSERT_TRUE(pump_until([&] { return times_asked(c.url) > 0; }));
        // A page in the new window that reports, after every judgment of its first load: the popup itself,
        // or, where that was denied, a later page the window goes on to.
        if (c.served == 0) {
            const auto window = shell().find_window(label);
            ASSERT_TRUE(window);
            ASSERT_TRUE(shell().navigate_window(*window, server.url("/after.html")));
        }
        ASSERT_TRUE(pump_until([&] { return server.requests("GET", "/report").size() > reports_before; }))
            << "no page in the new window reported";
        EXPECT_EQ(times_asked(c.url), 1);
        EXPECT_EQ(c.server->requests("GET", "/popup.html").size(), c.served);
    }
}

// A page of the program in a window some page asked for runs that page's scripts (the engine shares them with
// the new page), the bridge's relay included: it must not speak with the opener's label.
TEST_F(Backend, AProgramPageInANewWindowCannotSpeakAsItsOpener) {
    open_opener("opener-a", shell::WindowUrl::app_page("nav.html"));
    ASSERT_TRUE(pump_until([] { return has_reports({"ready"}); }));
    clear_records();
    s_on_request = accept_as("popup-own");
    evaluate("opener-a",
             "window.open('" + shell::app_page_url("index.html") + "', '_blank', 'width=300,height=300'); 0");
    ASSERT_TRUE(pump_until([] { return view_uri("popup-own") == shell::app_page_url("index.html"); }));
    // Its script's own call went out while the page loaded, before the one below on the same way.
    ASSERT_TRUE(pump_until([] {
        return evaluate("popup-own", "document.readyState + ' ' + location.href") ==
               "complete " + shell::app_page_url("index.html");
    }));
    EXPECT_EQ(evaluate_promise("popup-own", "PageBridge.invoke('report', { k: 'popup-call' })"),
              "error: the page bridge is not available in a window opened by a page");
    // Its script's own call at load as well.
    EXPECT_FALSE(report("loaded").has_value()) << "as " << report("loaded")->origin.window_label;
    EXPECT_FALSE(report("popup-call").has_value());
    // The opener's own calls go on.
    EXPECT_EQ(evaluate_promise("opener-a", "PageBridge.invoke('echo', { a: 1 }).then(JSON.stringify)"),
              "{\"a\":1}");
}

// window.close() from a page: a window some page opened goes; a window whose close request is prevented (the
// main window hides instead) stays.
TEST_F(Backend, APageClosingItsWindowRequestsTheClose) {
    test::TestServer server;
    server.on("GET", "/opener.html").reply(200, std::string(kRemoteOpenerPage), "text/html");
    server.on("GET", "/popup.html").reply(200, std::string(kPopupPage), "text/html");
    auto main = open_opener("asker", shell::WindowUrl::external(server.url("/opener.html")));
    int close_requests = 0;
    ASSERT_TRUE(shell().add_window_event_handler(
        main, [&](const shell::WindowRef& window, shell::WindowEvent& event) {
            if (event.kind() == shell::WindowEventKind::CloseRequested) {
                ++close_requests;
                event.prevent_close();
                (void)shell().hide_window(window);
            }
        }));
    ASSERT_TRUE(pump_until([&] { return opener_ready(server.url("/opener.html")); }));
    s_on_request = accept_as("popup-c");
    evaluate("asker", "window.__w = window.open('" + server.url("/popup.html") +
                          "', '_blank', 'width=300,height=300'); 0");
    ASSERT_TRUE(pump_until([] { return shell().find_window("popup-c").has_value(); }));
    ASSERT_TRUE(pump_until([&] { return server.requests("GET", "/popup.html").size() == 1; }));

    evaluate("asker", "window.__w.close(); 0");
    EXPECT_TRUE(pump_until([] { return !shell().find_window("popup-c"); }, 5s));
    EXPECT_TRUE(pump_until([] { return evaluate("asker", "String(window.__w.closed)") == "true"; }, 5s));

    evaluate("asker", "window.close(); 0");
    EXPECT_TRUE(pump_until([&] { return close_requests == 1; }, 5s));
    ASSERT_TRUE(shell().find_window("asker"));
    EXPECT_EQ(shell().is_window_visible(main).value_or(true), false);
}

// Real clicks on a remote page: a link to a new window and a link clicked with Ctrl or Shift reach the
// handler and the page stays; with Alt held as well the click is not a new-window request.
TEST_F(Backend, LinkClicksForANewWindowReachTheHandler) {
    test::TestServer server;
    test::TestServer target;
    server.on("GET", "/opener.html").reply(200, std::string(kRemoteOpenerPage), "text/html");
    target.on("GET", "/next.html").reply(200, "<!doctype html><p>next</p>", "text/html");
    const std::string to = target.url("/next.html");
    const std::string page_url = server.url("/opener.html") + "?" + serialize_form_urlencoded({{"to", to}});

    struct Case {
        const char* name;
        double y;  // the _blank link, or the plain one
        guint modifiers;
        bool new_window;
        bool has_opener;
    };
    const Case cases[] = {
        {"target _blank", 90, 0, true, true},
        {"Ctrl", 250, GDK_CONTROL_MASK, true, false},
        {"Shift", 250, GDK_SHIFT_MASK, true, false},
        {"Ctrl and Alt", 250, GDK_CONTROL_MASK | GDK_MOD1_MASK, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard hold(s_lock);
            s_requests.clear();
        }
        const std::string label = "clicks-" + std::to_string(++n);
        open_opener(label, shell::WindowUrl::external(page_url));
        ASSERT_TRUE(pump_until([&] {
            return view_uri(label) == page_url && evaluate(label, "document.readyState") == "complete";
        }));
        pump_for(200ms);
        click_view(web_view(label), 100, c.y, c.modifiers);
        if (c.new_window) {
            ASSERT_TRUE(pump_until([] { return !requests().empty(); })) << "the handler was not asked";
            // The page's answer comes after it handled the click, and after all the click asked of the
            // program.
            EXPECT_EQ(evaluate(label, "location.href"), page_url);
        } else {
            // Not a new window's: the view follows the link, which is decided where a new window's would be.
            ASSERT_TRUE(pump_until([&] { return !target.requests("GET", "/next.html").empty(); }))
                << "the view did not follow the link";
        }
        auto got = requests();
        if (c.new_window) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got.front().url, to);
            EXPECT_EQ(got.front().has_opener, c.has_opener);
            EXPECT_FALSE(got.front().size.has_value());
            EXPECT_EQ(view_uri(label), page_url);
            EXPECT_TRUE(target.requests("GET", "/next.html").empty());
        } else {
            EXPECT_TRUE(got.empty());
        }
        ASSERT_TRUE(shell().destroy_window(*shell().find_window(label)));
        pump_for(100ms);
    }
}

// The program's own pages hand links meant for a new window to the desktop's browser, through the opener
// service, which only takes the URLs of its scope and only from windows the grants name.
TEST_F(Backend, ProgramPagesOpenNewWindowLinksInTheBrowser) {
    struct Case {
        const char* name;
        std::string link;
        std::optional<std::string> target;
        bool handled_by_page;
        guint modifiers;
        bool opened;
    };
    const std::string web = "https://example.invalid/path?a=1&b=%20c";
    const Case cases[] = {
        {"target _blank", web, "_blank", false, 0, true},
        {"Ctrl on a mail link", "mailto:someone@example.invalid", std::nullopt, false, GDK_CONTROL_MASK,
         true},
        {"handled by the page", web, "_blank", true, 0, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(browser_got());
        clear_records();
        {
            std::lock_guard hold(s_lock);
            s_requests.clear();
        }
        std::vector<std::pair<std::string, std::string>> query{{"link", c.link}};
        if (c.target) {
            query.emplace_back("target", *c.target);
        }
        if (c.handled_by_page) {
            query.emplace_back("handled", "1");
        }
        const std::string label = "opener-" + std::to_string(++n);
        const std::string page_url = shell::app_page_url("nav.html") + "?" + serialize_form_urlencoded(query);
        open_opener(label, shell::WindowUrl::external(page_url));
        ASSERT_TRUE(pump_until([] { return has_reports({"ready"}); }));
        click_view(web_view(label), 100, 80, c.modifiers);
        auto got = browser_received(c.opened ? 10s : 1s);
        if (c.opened) {
            EXPECT_EQ(got.value_or("<nothing>"), c.link);
        } else {
            EXPECT_FALSE(got.has_value()) << *got;
            EXPECT_TRUE(has_reports({"handled"}));
        }
        EXPECT_TRUE(requests().empty()) << "the new-window handler was asked";
        EXPECT_EQ(view_uri(label), page_url);
    }

    const std::string call = "PageBridge.invoke('plugin:opener|open_url', { url: ";
    EXPECT_EQ(evaluate_promise("opener-1", call + "'file:///etc/passwd' })"),
              "error: Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(evaluate_promise("opener-1", call + "42 })"),
              "error: invalid args `url` for command `open_url`: expected a string");
    clear_records();
    open("elsewhere", shell::WindowUrl::app_page("nav.html"));
    ASSERT_TRUE(pump_until([] { return has_reports({"ready"}); }));
    EXPECT_EQ(evaluate_promise("elsewhere", call + "'https://example.invalid/' })"),
              "error: Command plugin:opener|open_url not allowed by ACL");
    std::filesystem::remove(browser_got());
    EXPECT_FALSE(browser_received(500ms).has_value());
}

// Every page's notifications report the permission granted, but only the program's own pages in the window
// "main" reach the notification service: a remote page's, including the engine's own notifications in its
// frames, show nothing at the desktop's notification daemon.
TEST_F(Backend, OnlyTheProgramsPagesInMainShowNotifications) {
    auto toasts = test::ToastWatch::start();
    ASSERT_TRUE(toasts) << toasts.error().message;
    const std::string tag = " [backend " + std::to_string(::getpid()) + "]";
    const std::string remote_title = "remote <b>x</b> & y" + tag;
    const std::string frame_title = "engine's own" + tag;
    const std::string elsewhere_title = "program page elsewhere" + tag;
    const std::string own_title = "program page <b>x</b> & y" + tag;
    const json granted = {{"permission", "granted"},
                          {"asked", "granted"},
                          {"legacy", "granted"},
                          {"body", "<i>b</i> & c"},
                          {"tag", "t"},
                          {"target", true},
                          {"same", true}};

    test::TestServer server;
    server.on("GET", "/notify.html").reply(200, kNotifyingPage, "text/html");
    server.on("GET", "/frame.html").reply(200, kEngineNotifyingFrame, "text/html");
    watch(server);
    auto query = [](const std::string& title) {
        return "?" + serialize_form_urlencoded({{"title", title}, {"body", "<i>b</i> & c"}});
    };
    open("main", shell::WindowUrl::external(server.url("/notify.html") + query(remote_title)));
    ASSERT_TRUE(pump_until([] { return has_reports({"notification"}); }));
    json expected = granted;
    expected["title"] = remote_title;
    EXPECT_EQ(report("notification")->value, expected);

    // The engine's own notification API, in a frame of a remote page in that window.
    ASSERT_TRUE(shell().navigate_window(
        *shell().find_window("main"),
        nav_page("frame",
                 server.url("/frame.html") + "?" + serialize_form_urlencoded({{"title", frame_title}}))));
    ASSERT_TRUE(pump_until([] { return has_reports({"frame"}); }));
    // The engine refuses its permission request (its default answer, the view has no handler of its own) and
    // keeps the permission undecided.
    EXPECT_EQ(report("frame")->value, (json{{"permission", "default"}, {"asked", "denied"}}));

    // A service worker of a remote page, through the engine's own path.
    const std::string worker_title = "service worker" + tag;
    server.on("GET", "/worker.html").reply(200, kWorkerNotifyingPage, "text/html");
    server.on("GET", "/sw.js")
        .reply(200, "self.addEventListener('install', function () { self.skipWaiting(); });",
               "text/javascript");
    open("worker", shell::WindowUrl::external(server.url("/worker.html") + "?" +
                                              serialize_form_urlencoded({{"title", worker_title}})));
    ASSERT_TRUE(pump_until([] { return has_reports({"worker"}); }));
    EXPECT_EQ(report("worker")->value,
              "TypeError: Registration does not have permission to show notifications");

    // A program page in another window: its call is refused, quietly.
    clear_records();
    open("elsewhere",
         shell::WindowUrl::external(shell::app_page_url("notify.html") + query(elsewhere_title)));
    ASSERT_TRUE(pump_until([] { return has_reports({"notification"}); }));
    expected["title"] = elsewhere_title;
    EXPECT_EQ(report("notification")->value, expected);

    // The program's page in "main" shows its notification, with both texts as typed.
    clear_records();
    ASSERT_TRUE(shell().navigate_window(*shell().find_window("main"),
                                        shell::app_page_url("notify.html") + query(own_title)));
    ASSERT_TRUE(pump_until([] { return has_reports({"notification"}); }));
    expected["title"] = own_title;
    EXPECT_EQ(report("notification")->value, expected);
    std::optional<test::ShownToast> toast;
    auto waited = std::async(std::launch::async, [&] { return toasts->wait_for_toast(own_title, 15s); });
    ASSERT_TRUE(pump_until([&] { return waited.wait_for(0s) == std::future_status::ready; }, 20s));
    toast = waited.get();
    ASSERT_TRUE(toast) << "the daemon showed no toast for the program's page";
    EXPECT_EQ(toast->summary, own_title);
    EXPECT_EQ(toast->body, "<i>b</i> & c");
    ASSERT_TRUE(pump_until([] { return has_reports({"shown"}); }));
    EXPECT_EQ(report("shown")->value, (json{{"title", own_title}, {"closes", 1}}));

    // Nothing else reached the daemon. The engine's own notifications would go there by a way of their own,
    // in no order with the program's toast above.
    pause_without_a_marker(1s);
    for (const auto& title : toasts->titles()) {
        if (title.find(tag) != std::string::npos) {
            EXPECT_EQ(title, own_title);
        }
    }

    // The service's other commands, and its arguments, as the program's page in "main" calls them.
    const std::string notify = "PageBridge.invoke('plugin:notification|notify', ";
    EXPECT_EQ(evaluate_promise("main", "PageBridge.invoke('plugin:notification|is_permission_granted')"),
              "true");
    EXPECT_EQ(evaluate_promise("main", "PageBridge.invoke('plugin:notification|request_permission')"),
              "granted");
    EXPECT_EQ(evaluate_promise("main", notify + "{ body: 'no title' })"),
              "error: invalid args `title` for command `notify`: expected a string");
    EXPECT_EQ(evaluate_promise("main", notify + "{ title: 'x', body: 7 })"),
              "error: invalid args `body` for command `notify`: expected a string");
    EXPECT_EQ(evaluate_promise("elsewhere", notify + "{ title: 'x' })"),
              "error: Command plugin:notification|notify not allowed by ACL");
}

// ---- downloads

// Bytes no text transform leaves alone: NULs, high bytes, CR LF, more than one read's worth.
std::string download_body(std::size_t size) {
    std::string body;
    for (std::size_t i = 0; i < size; ++i) {
        body.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
    }
    return body;
}

std::string attachment(const std::string& name) {
    return "attachment; filename=\"" + name + "\"";
}

// A remote page that reports "ready" and then starts a download by SCRIPT, where go(PATH) navigates to PATH
// once the page has loaded; it shows a link to /attachment.bin at 40,40 sized 200x100 as well.
std::string downloading_page(const std::string& script) {
    return page(
        "function go(path) { setTimeout(function () { location.href = path; }, 50); }"
        "window.addEventListener('load', function () { report('ready');" +
            script + "});",
        "<a href='/attachment.bin' style='display:block;position:absolute;left:40px;top:40px;"
        "width:200px;height:100px'>get</a>");
}

// The ways a page starts one: the user following a link to an attachment, a script clicking a link with a
// download attribute, a script navigating to an attachment, the user following a link to what no page shows.
// Each reaches the handler with its URL and the suggested name, and lands byte for byte where the handler
// chose.
TEST_F(Backend, DownloadsLandWhereTheHandlerChose) {
    struct Case {
        const char* name;
        const char* script;
        const char* file_path;  // what the server serves the file at
        const char* content_type;
        const char* disposition_name;  // nullptr: no Content-Disposition
        bool click;
        const char* suggested;
    };
    const Case cases[] = {
        {"attachment link", "", "/attachment.bin", "application/pdf", "report.pdf", true, "report.pdf"},
        {"download attribute",
         "var a = document.createElement('a'); a.href = '/blob'; a.download = 'notes.txt';"
         "document.body.appendChild(a); a.click();",
         // Sent gzip-coded: the announced length is not what arrives.
         "/blob", "text/plain", nullptr, false, "notes.txt"},
        {"script navigation", "go('/data.bin');", "/data.bin", "application/octet-stream", "data.bin", false,
         "data.bin"},
        // Left to itself, the engine drops a page it cannot show.
        {"link to a type the engine cannot show", "", "/attachment.bin", "application/octet-stream", nullptr,
         true, "attachment.bin"},
    };
    const std::string body = download_body(70000);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        test::TempFolder folder;
        const auto chosen = folder.path() / "chosen file.bin";
        save_downloads_at(chosen);
        test::TestServer server;
        watch(server);
        server.on("GET", "/page.html").reply(200, downloading_page(c.script), "text/html");
        auto file = server.on("GET", c.file_path);
        file.reply(200, body, c.content_type);
        if (c.disposition_name != nullptr) {
            file.with_header("Content-Disposition", attachment(c.disposition_name));
        }
        const std::string label = "downloads-" + std::to_string(++n);
        open_downloading(label, server.url("/page.html"));
        ASSERT_TRUE(pump_until([] { return has_reports({"ready"}); }));
        if (c.click) {
            click_view(web_view(label), 100, 80);
        }
        ASSERT_TRUE(pump_until(download_finished));

        const auto started = downloads_of(shell::DownloadEvent::Kind::Started);
        ASSERT_EQ(started.size(), 1U);
        EXPECT_EQ(started[0].window, label);
        EXPECT_EQ(started[0].event.url, server.url(c.file_path));
        EXPECT_EQ(started[0].event.path, std::filesystem::path(c.suggested));
        const auto finished = downloads_of(shell::DownloadEvent::Kind::Finished);
        ASSERT_EQ(finished.size(), 1U);
        EXPECT_EQ(finished[0].window, label);
        EXPECT_EQ(finished[0].event.url, server.url(c.file_path));
        EXPECT_EQ(finished[0].event.path, chosen);
        EXPECT_TRUE(finished[0].event.success);
        EXPECT_TRUE(test::file_bytes(chosen) == body) << "the saved file differs from what was served";
        EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"chosen file.bin"});
        // The page stays: a navigation that turned into a download shows no error page.
        EXPECT_EQ(view_uri(label), server.url("/page.html"));
    }
}

// A server that announces more than it sends and hangs up: the handler hears the download failed, and nothing
// of it stays in the folder, under the final name or beside it (the engine writes into NAME.wkdownload beside
// an empty NAME while the transfer runs).
TEST_F(Backend, ADownloadCutShortFailsAndLeavesNothing) {
    test::TempFolder folder;
    const auto chosen = folder.path() / "cut.bin";
    save_downloads_at(chosen);
    test::TestServer server;
    watch(server);
    server.on("GET", "/page.html").reply(200, downloading_page("go('/cut.bin');"), "text/html");
    server.on("GET", "/cut.bin")
        .reply_cut_short(200, download_body(4000), 100000)
        .with_header("Content-Disposition", attachment("cut.bin"));
    open_downloading("cut", server.url("/page.html"));
    ASSERT_TRUE(pump_until(download_finished));

    const auto finished = downloads_of(shell::DownloadEvent::Kind::Finished);
    ASSERT_EQ(finished.size(), 1U);
    EXPECT_FALSE(finished[0].event.success);
    EXPECT_EQ(finished[0].event.path, chosen);
    EXPECT_EQ(finished[0].event.url, server.url("/cut.bin"));
    // The network process removes what it wrote and tells no one.
    pause_without_a_marker(300ms);
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{});
    EXPECT_EQ(downloads_of(shell::DownloadEvent::Kind::Finished).size(), 1U);
}

// Refused, left at a path that is not absolute (the bare suggested name included), or in a window without a
// handler: cancelled, no file anywhere (not in the user's Downloads folder, where the engine would save on
// its own, nor in the working folder), and no finished event.
TEST_F(Backend, ARefusedDownloadIsCancelled) {
    struct Case {
        const char* name;
        DownloadHandling handling;
        std::function<bool(shell::DownloadEvent&, const std::filesystem::path& folder)> answer;
    };
    const Case cases[] = {
        {"refused", DownloadHandling::Recorded,
         [](shell::DownloadEvent& event, const std::filesystem::path& folder) {
             event.path = folder / "refused.bin";
             return false;
         }},
        {"relative path", DownloadHandling::Recorded,
         [](shell::DownloadEvent& event, const std::filesystem::path&) {
             event.path = "relative.bin";
             return true;
         }},
        {"proposal kept", DownloadHandling::Recorded,
         [](shell::DownloadEvent&, const std::filesystem::path&) { return true; }},
        {"no handler", DownloadHandling::None, nullptr},
    };
    auto downloads = shell().downloads_folder();
    ASSERT_TRUE(downloads) << downloads.error().text();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        test::TempFolder folder;
        s_on_download = [&](shell::DownloadEvent& event) { return c.answer(event, folder.path()); };
        const std::string suggested =
            "zelo-refused-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
        test::TestServer server;
        watch(server);
        server.on("GET", "/page.html").reply(200, downloading_page("go('/refused.bin');"), "text/html");
        server.on("GET", "/refused.bin")
            .reply(200, download_body(5000), "application/octet-stream")
            .with_header("Content-Disposition", attachment(suggested));
        open_downloading("refusing-" + std::to_string(n), server.url("/page.html"), c.handling);
        ASSERT_TRUE(pump_until([&] { return !server.requests("GET", "/refused.bin").empty(); }));
        if (c.handling == DownloadHandling::Recorded) {
            ASSERT_TRUE(
                pump_until([] { return !downloads_of(shell::DownloadEvent::Kind::Started).empty(); }));
        }
        // A download that went ahead anyway would write, and finish, in the network process, and nothing
        // the view does later comes after that.
        pause_without_a_marker(1500ms);

        EXPECT_FALSE(download_finished());
        EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(*downloads / suggested));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "relative.bin"));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / suggested));
    }
}

// A file already at the chosen path keeps its bytes; the download fails.
TEST_F(Backend, ADownloadNeverOverwritesAFile) {
    test::TempFolder folder;
    const auto chosen = folder.path() / "existing.bin";
    test::write_file_bytes(chosen, "the user's own file");
    save_downloads_at(chosen);
    test::TestServer server;
    watch(server);
    server.on("GET", "/page.html").reply(200, downloading_page("go('/new.bin');"), "text/html");
    server.on("GET", "/new.bin")
        .reply(200, download_body(5000), "application/octet-stream")
        .with_header("Content-Disposition", attachment("new.bin"));
    open_downloading("overwrite", server.url("/page.html"));
    ASSERT_TRUE(pump_until(download_finished));

    const auto finished = downloads_of(shell::DownloadEvent::Kind::Finished);
    ASSERT_EQ(finished.size(), 1U);
    EXPECT_FALSE(finished[0].event.success);
    EXPECT_EQ(finished[0].event.path, chosen);
    EXPECT_EQ(test::file_bytes(chosen), "the user's own file");
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"existing.bin"});
}

// The handler and the window are the download's own from its start: a transfer that ends after its window was
// destroyed still reports, for that window.
TEST_F(Backend, ADownloadOutlivesItsWindow) {
    test::TempFolder folder;
    const auto chosen = folder.path() / "slow.bin";
    save_downloads_at(chosen);
    const std::string body = download_body(50000);
    test::TestServer server;
    watch(server);
    server.on("GET", "/page.html").reply(200, downloading_page("go('/slow.bin');"), "text/html");
    server.on("GET", "/slow.bin")
        .reply_paused_midway(200, body, 1000, 2s)
        .with_header("Content-Disposition", attachment("slow.bin"));
    auto window = open_downloading("closing", server.url("/page.html"));
    ASSERT_TRUE(pump_until([] { return !downloads_of(shell::DownloadEvent::Kind::Started).empty(); }));
    ASSERT_TRUE(shell().destroy_window(window));
    // The window goes on this loop.
    ASSERT_TRUE(test::settle_loop());
    ASSERT_FALSE(shell().find_window("closing"));
    EXPECT_FALSE(download_finished());
    ASSERT_TRUE(pump_until(download_finished));

    const auto finished = downloads_of(shell::DownloadEvent::Kind::Finished);
    ASSERT_EQ(finished.size(), 1U);
    EXPECT_EQ(finished[0].window, "closing");
    EXPECT_TRUE(finished[0].event.success);
    EXPECT_EQ(finished[0].event.path, chosen);
    EXPECT_TRUE(test::file_bytes(chosen) == body);
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"slow.bin"});
}

}  // namespace
}  // namespace zelo::gtk
