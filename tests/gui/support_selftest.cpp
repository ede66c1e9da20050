// The GUI test helpers checked against real things: X windows made here with plain Xlib, real child
// processes and real folders. The window tests need the session of tests/gui/session.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/test_desktop.hpp"
#include "support/test_home.hpp"
#include "support/x11_probe.hpp"

// Last: Xlib's macros (None, Bool, Status, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

// One colour as three 8-bit channels (0 to 255); pixel() scales them into the visual's masks, and
// captured images are compared against the same three bytes.
struct Rgb {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};

// Channels differ from one another, so swapped channels or a wrong byte order cannot pass.
constexpr Rgb raspberry{200, 40, 90};
// Child windows use this colour. In the capture test its area can then be counted apart from the
// raspberry parent.
constexpr Rgb teal{20, 150, 170};

// Combines the process ID with a per-process counter, e.g. "zelo-selftest-4321-3-names". Parallel
// test processes on the shared display, and repeated calls in one process, never pick the same
// title. Exact-match searches then find only this test's windows.
std::string unique_name(std::string_view label) {
    static int counter = 0;
    return "zelo-selftest-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
           std::string(label);
}

// Polls CONDITION until it holds or TIMEOUT passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
    // The condition is checked before the deadline, so even a zero timeout tries once. The result
    // is false only if the condition still fails after the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Polls every 10 ms: short enough for the tight timeouts used below (50 ms, 100 ms),
        // without spinning the CPU.
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A window as an application would make it, on the application's own X connection.
class AppWindow {
  public:
    // Every field has a default, so a test sets only what it checks. wm_name is the one field the
    // tests always fill.
    struct Options {
        std::string wm_name;                     // stored as STRING, i.e. Latin-1
        std::optional<std::string> net_wm_name;  // UTF-8
        // Position and size are in root coordinates. The geometry and capture tests compare the
        // probe's results against these exact numbers.
        int x = 40, y = 60, width = 160, height = 100;
        Rgb colour = raspberry;
        bool delete_protocol = true;
        bool mapped = true;
        std::optional<pid_t> pid = ::getpid();  // _NET_WM_PID, as toolkits set it
    };

    // If the display cannot be opened, m_window stays 0 and nothing else runs. Callers must check
    // ok() before using window() or display().
    explicit AppWindow(const Options& options) : m_display(XOpenDisplay(nullptr)) {
        if (m_display == nullptr)
            return;
        const int screen = DefaultScreen(m_display);
        m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), options.x, options.y,
                                       static_cast<unsigned>(options.width),
                                       static_cast<unsigned>(options.height), 0, 0, pixel(options.colour));
        XStoreName(m_display, m_window, options.wm_name.c_str());
        if (options.net_wm_name) {
            XChangeProperty(m_display, m_window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            PropModeReplace,
                            reinterpret_cast<const unsigned char*>(options.net_wm_name->data()),
                            static_cast<int>(options.net_wm_name->size()));
        }
        if (options.delete_protocol) {
            Atom protocol = atom("WM_DELETE_WINDOW");
            XSetWMProtocols(m_display, m_window, &protocol, 1);
        }
        if (options.pid) {
            // Xlib takes format-32 property data as an array of C long, whatever the server's
            // 32-bit size. The pid is therefore widened to unsigned long, not passed as pid_t.
            const unsigned long pid = static_cast<unsigned long>(*options.pid);
            XChangeProperty(m_display, m_window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        // Selecting structure events is what lets wait_for_event see the UnmapNotify in the
        // iconify test.
        XSelectInput(m_display, m_window, StructureNotifyMask);
        if (options.mapped)
            XMapRaised(m_display, m_window);
        // The probe uses its own X connection. Syncing here makes the window, its properties and
        // its mapping visible to it before the constructor returns.
        XSync(m_display, False);
    }
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;
    // Closing this connection also removes every window made on it. That includes the children and
    // the extra leader and input-only windows that tests create through display().
    ~AppWindow() {
        if (m_display != nullptr)
            XCloseDisplay(m_display);  // also destroys the windows
    }

    bool ok() const { return m_display != nullptr; }
    Display* display() const { return m_display; }
    Window window() const { return m_window; }

    // With only_if_exists False, a missing atom is created, so this always yields a usable atom.
    Atom atom(const char* name) const { return XInternAtom(m_display, name, False); }

    // The pixel value of a colour in the default TrueColor visual.
    unsigned long pixel(Rgb colour) const {
        const Visual* visual = DefaultVisual(m_display, DefaultScreen(m_display));
        const auto place = [](std::uint8_t value, unsigned long mask) {
            // The shift is the mask's lowest set bit; (mask >> shift) is the channel's maximum.
            // For a 0xff0000 red mask, shift is 16, the maximum is 255, and 200 stays 200. For a
            // 0xf800 mask, shift is 11, the maximum is 31, and 200 becomes 200*31/255 = 24.
            const int shift = std::countr_zero(mask);
            // Multiplying before dividing keeps precision. The final & mask drops any bits that
            // would spill into a neighbouring channel.
            return ((static_cast<unsigned long>(value) * (mask >> shift) / 255) << shift) & mask;
        };
        return place(colour.red, visual->red_mask) | place(colour.green, visual->green_mask) |
               place(colour.blue, visual->blue_mask);
    }

    // The child is mapped and synced before returning, so the probe can immediately see it inside
    // its parent.
    Window add_child(int x, int y, int width, int height, Rgb colour) {
        const Window child = XCreateSimpleWindow(m_display, m_window, x, y, static_cast<unsigned>(width),
                                                 static_cast<unsigned>(height), 0, 0, pixel(colour));
        XMapWindow(m_display, child);
        XSync(m_display, False);
        return child;
    }

    // The next event of TYPE for this connection, waiting up to TIMEOUT.
    std::optional<XEvent> wait_for_event(int type, std::chrono::milliseconds timeout = 5s) {
        // Events that do not match TYPE are consumed and dropped, so a later call will not see
        // them. The result is empty if TIMEOUT passes first.
        std::optional<XEvent> found;
        eventually(
            [&] {
                // Drains everything already queued on each poll, because XNextEvent would block on
                // an empty queue.
                while (XPending(m_display) > 0) {
                    XEvent event;
                    XNextEvent(m_display, &event);
                    if (event.type == type) {
                        found = event;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

  private:
    Display* m_display;
    Window m_window = 0;
};

// Every test here first asks for the display session, then opens one probe connection shared by
// the test body and by show().
class X11ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZELO_REQUIRE_TEST_DESKTOP(Display);
        auto probe = X11Probe::open();
        ASSERT_TRUE(probe) << probe.error().message;
        // m_probe is filled only after open() succeeds. The ASSERT before it stops SetUp when
        // opening fails, so the test body never reaches an empty probe.
        m_probe.emplace(std::move(*probe));
    }

    // Makes the window and waits until the probe sees it on screen.
    std::unique_ptr<AppWindow> show(const AppWindow::Options& options) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. Callers ASSERT on ok() themselves.
        auto window = std::make_unique<AppWindow>(options);
        EXPECT_TRUE(window->ok()) << "cannot open the display for the application window";
        if (window->ok()) {
            // Waiting until the window is viewable makes tests independent of how long the server
            // takes to map it.
            EXPECT_TRUE(m_probe->wait_until_viewable(window->window(), 5s));
        }
        return window;
    }

    std::optional<X11Probe> m_probe;
};

TEST_F(X11ProbeTest, FindsTopLevelWindowsByEitherNameExactly) {
    const std::string base = unique_name("names");
    AppWindow::Options options;
    // The \xe9 byte is a single Latin-1 byte and not valid UTF-8. The probe must convert it, not
    // pass the bytes through.
    options.wm_name = base + "-caf\xe9";  // Latin-1, as STRING properties are
    options.net_wm_name = base + "-\xe6\x97\xa5\xe6\x9c\xac";
    const auto app = show(options);
    ASSERT_TRUE(app->ok());
    // The child gets its own name below, so that searches can tell top-level windows from windows
    // at any depth.
    const Window child = app->add_child(10, 10, 20, 20, teal);
    XStoreName(app->display(), child, (base + "-inner").c_str());
    XSync(app->display(), False);

    struct Case {
        const char* name;
        std::string title;
        WindowSearch search;
        std::vector<WindowId> expected;
    };
    // Each case pairs a title with the exact list of windows expected, so extra matches fail the
    // test as well as missing ones.
    const std::vector<Case> cases = {
        {"WM_NAME read as Latin-1", base + "-caf\xc3\xa9", WindowSearch::TopLevel, {app->window()}},
        {"_NET_WM_NAME", *options.net_wm_name, WindowSearch::TopLevel, {app->window()}},
        {"a prefix does not match", base, WindowSearch::TopLevel, {}},
        {"child windows are not top-level", base + "-inner", WindowSearch::TopLevel, {}},
        {"child windows at any depth", base + "-inner", WindowSearch::AnyDepth, {child}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_probe->find_windows_by_name(c.title, WindowFilter{c.search, std::nullopt}), c.expected);
    }
    // Both names are set here, and the expected result is the _NET_WM_NAME value.
    EXPECT_EQ(m_probe->window_name(app->window()), options.net_wm_name);
    EXPECT_EQ(m_probe->wait_for_window(*options.net_wm_name, 1s), app->window());
    // A name that no window has gives an empty result after the 50 ms wait, not an error.
    EXPECT_EQ(m_probe->wait_for_window(base + "-absent", 50ms), std::nullopt);
}

// A tray icon's title changes with its tooltip; its WM_CLASS (instance and class) names it for good.
TEST_F(X11ProbeTest, FindsWindowsByEitherPartOfTheirClass) {
    const std::string base = unique_name("classes");
    AppWindow::Options options;
    options.wm_name = base + "-title";
    const auto app = show(options);
    ASSERT_TRUE(app->ok());
    const Window child = app->add_child(10, 10, 20, 20, teal);
    // XClassHint's fields are non-const char*, hence the casts; the strings live until the call
    // returns.
    const auto set_class = [&](Window window, const std::string& instance, const std::string& klass) {
        XClassHint hint{const_cast<char*>(instance.c_str()), const_cast<char*>(klass.c_str())};
        XSetClassHint(app->display(), window, &hint);
    };
    set_class(app->window(), base + "-instance", base + "-class");
    // Instance and class are the same on the child, so one search by either part finds it.
    set_class(child, base + "-inner", base + "-inner");
    XSync(app->display(), False);

    struct Case {
        const char* name;
        std::string class_name;
        WindowSearch search;
        std::vector<WindowId> expected;
    };
    const std::vector<Case> cases = {
        {"the instance", base + "-instance", WindowSearch::TopLevel, {app->window()}},
        {"the class", base + "-class", WindowSearch::TopLevel, {app->window()}},
        {"a prefix does not match", base, WindowSearch::TopLevel, {}},
        {"the title is no class", base + "-title", WindowSearch::TopLevel, {}},
        {"child windows at any depth", base + "-inner", WindowSearch::AnyDepth, {child}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_probe->find_windows_by_class(c.class_name, WindowFilter{c.search, std::nullopt}),
                  c.expected);
    }
    // Waiting by class finds the same window that the instance and class searches found.
    EXPECT_EQ(m_probe->wait_for_window_of_class(base + "-class", 1s), app->window());
    EXPECT_EQ(m_probe->wait_for_window_of_class(base + "-absent", 50ms), std::nullopt);
}

// GTK names its hidden client leader like the first window and makes it first: a search that returned it
// would hand a test a 10x10 window that never shows.
TEST_F(X11ProbeTest, LeavesOutNamedWindowsThatCannotBeShown) {
    AppWindow::Options options;
    options.wm_name = unique_name("stand-ins");
    const auto app = show(options);
    ASSERT_TRUE(app->ok());
    Display* display = app->display();
    const Window root = DefaultRootWindow(display);

    // An unmapped 10x10 window with the application's title, marking itself as WM_CLIENT_LEADER
    // the way the comment above describes GTK doing.
    const Window leader = XCreateSimpleWindow(display, root, 10, 10, 10, 10, 0, 0, 0);
    XStoreName(display, leader, options.wm_name.c_str());
    // Widened to unsigned long for the same format-32 reason as the pid property.
    const unsigned long leader_id = leader;
    XChangeProperty(display, leader, app->atom("WM_CLIENT_LEADER"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&leader_id), 1);
    // An InputOnly window cannot show anything even when mapped; it is placed off the screen and
    // given the same title.
    const Window input_only =
        XCreateWindow(display, root, -100, -100, 10, 10, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    XStoreName(display, input_only, options.wm_name.c_str());
    XMapWindow(display, input_only);
    XSync(display, False);
    // Neither the unmapped leader nor the mapped InputOnly window may match; only the real window
    // does.
    EXPECT_EQ(m_probe->find_windows_by_name(options.wm_name), std::vector<WindowId>{app->window()});

    // A client leader that is mapped is an ordinary window of the application.
    XMapWindow(display, leader);
    XSync(display, False);
    // Once mapped, the leader counts as an ordinary window, and both are expected in this order.
    EXPECT_EQ(m_probe->find_windows_by_name(options.wm_name), (std::vector<WindowId>{app->window(), leader}));
}

// Parallel tests share the display, and their programs give their windows the same titles.
TEST_F(X11ProbeTest, KeepsOnlyTheWindowsOfTheGivenProcess) {
    AppWindow::Options options;
    options.wm_name = unique_name("owner");
    const auto mine = show(options);
    ASSERT_TRUE(mine->ok());
    options.pid = ::getpid() + 100000;  // beyond pid_max's default: no process of this test run
    const auto other = show(options);
    ASSERT_TRUE(other->ok());

    EXPECT_EQ(m_probe->window_pid(mine->window()), ::getpid());
    // Without a filter, both windows share the title and both are found.
    EXPECT_EQ(m_probe->find_windows_by_name(options.wm_name).size(), 2u);
    EXPECT_EQ(m_probe->find_windows_by_name(options.wm_name, WindowFilter::of_process(::getpid())),
              std::vector<WindowId>{mine->window()});
    // The filter also works for a pid with no process behind it, because it compares only the
    // _NET_WM_PID property.
    EXPECT_EQ(m_probe->wait_for_window(options.wm_name, 1s, WindowFilter::of_process(*options.pid)),
              other->window());
}

// Programs make windows before the one they show (and toolkits name hidden helpers); a test waiting for
// "the window" means the one on screen.
TEST_F(X11ProbeTest, WaitsForTheWindowOnScreenUnlessAskedForAny) {
    AppWindow::Options options;
    options.wm_name = unique_name("wait");
    const auto shown = show(options);
    ASSERT_TRUE(shown->ok());
    options.mapped = false;
    const AppWindow hidden(options);  // made later, so it is the topmost match
    ASSERT_TRUE(hidden.ok());

    // The default wait skips the later, hidden window and returns the mapped one.
    EXPECT_EQ(m_probe->wait_for_window(options.wm_name, 1s), shown->window());
    // The empty braces keep the default filter so that only the state changes; with
    // WindowState::Any the topmost match, the hidden window, wins.
    EXPECT_EQ(m_probe->wait_for_window(options.wm_name, 1s, {}, WindowState::Any), hidden.window());
    XUnmapWindow(shown->display(), shown->window());
    XSync(shown->display(), False);
    // With the only mapped match now unmapped, the default wait finds nothing.
    EXPECT_EQ(m_probe->wait_for_window(options.wm_name, 100ms), std::nullopt);
}

TEST_F(X11ProbeTest, ReportsStateAndGeometryAndSurvivesVanishedWindows) {
    AppWindow::Options options;
    options.wm_name = unique_name("state");
    options.x = 123;
    options.y = 77;
    options.width = 210;
    options.height = 90;
    const auto app = show(options);
    ASSERT_TRUE(app->ok());
    const Window child = app->add_child(5, 6, 30, 20, teal);

    // Geometry comes back in root coordinates, matching the options given at creation.
    const auto geometry = m_probe->geometry(app->window());
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->x, 123);
    EXPECT_EQ(geometry->y, 77);
    EXPECT_EQ(geometry->width, 210);
    EXPECT_EQ(geometry->height, 90);
    const auto child_geometry = m_probe->geometry(child);
    ASSERT_TRUE(child_geometry);
    // The parent's origin plus the child's offset: 123 + 5 = 128, and likewise 77 + 6 = 83 below.
    EXPECT_EQ(child_geometry->x, 128);  // root coordinates, not relative to the parent
    EXPECT_EQ(child_geometry->y, 83);

    EXPECT_TRUE(m_probe->is_mapped(app->window()));
    EXPECT_TRUE(m_probe->is_viewable(child));
    XUnmapWindow(app->display(), app->window());
    XSync(app->display(), False);
    // is_mapped reflects the window's own map state; is_viewable also requires every ancestor to
    // be mapped.
    EXPECT_FALSE(m_probe->is_mapped(app->window()));
    // Still mapped itself, but its parent is not: it cannot be seen.
    EXPECT_TRUE(m_probe->is_mapped(child));
    EXPECT_FALSE(m_probe->is_viewable(child));
    // Capturing a window that cannot be seen fails rather than returning an image.
    EXPECT_FALSE(m_probe->capture(app->window()));

    // Clears errors collected so far, so the check at the end sees only those caused by the
    // destroyed window.
    m_probe->take_errors();
    XDestroyWindow(app->display(), app->window());
    XSync(app->display(), False);
    // Every call on the destroyed window must return a failure value instead of aborting the test
    // process on an X error.
    EXPECT_FALSE(m_probe->is_mapped(app->window()));
    EXPECT_FALSE(m_probe->geometry(app->window()));
    EXPECT_FALSE(m_probe->window_name(app->window()));
    EXPECT_FALSE(m_probe->capture(app->window()));
    EXPECT_FALSE(m_probe->send_close_request(app->window()));
    const std::vector<std::string> errors = m_probe->take_errors();
    ASSERT_FALSE(errors.empty());
    // At least one collected error names BadWindow, showing that the X errors were recorded rather
    // than lost.
    EXPECT_NE(errors.front().find("BadWindow"), std::string::npos) << errors.front();
}

TEST_F(X11ProbeTest, CapturesColoursAsShownAndSavesThemAsPng) {
    AppWindow::Options options;
    options.wm_name = unique_name("capture");
    options.x = 300;
    options.y = 200;
    options.width = 160;
    options.height = 100;
    const auto app = show(options);
    ASSERT_TRUE(app->ok());
    // A 40x30 teal child at (20, 10) inside the 160x100 parent gives the exact counts checked
    // below.
    app->add_child(20, 10, 40, 30, teal);

    // Another window over part of it: the probe keeps windows off-screen, so the covered part reads true.
    AppWindow::Options cover_options;
    cover_options.wm_name = unique_name("cover");
    cover_options.x = 400;
    cover_options.y = 250;
    cover_options.width = 100;
    cover_options.height = 100;
    cover_options.colour = {250, 250, 250};
    const auto cover = show(cover_options);
    ASSERT_TRUE(cover->ok());

    const auto image = m_probe->capture(app->window());
    ASSERT_TRUE(image) << image.error().message;
    // The image must keep the window's size; with 3 bytes per pixel in RGB order, that is
    // 160*100*3 = 48000 bytes.
    ASSERT_EQ(image->width, 160);
    ASSERT_EQ(image->height, 100);
    ASSERT_EQ(image->rgb.size(), 160u * 100u * 3u);
    // Zero tolerance: 1200 teal pixels, and the remaining 16000 - 1200 = 14800 pixels raspberry.
    // The cover overlaps a 60x50 area of the window and must not show in either count.
    EXPECT_EQ(count_pixels_near(*image, teal.red, teal.green, teal.blue, 0), 40u * 30u);
    EXPECT_EQ(count_pixels_near(*image, raspberry.red, raspberry.green, raspberry.blue, 0),
              160u * 100u - 40u * 30u);
    // A tolerance of 10 also catches near-white pixels, e.g. from blending, in case any part of
    // the cover leaked into the capture.
    EXPECT_EQ(count_pixels_near(*image, 250, 250, 250, 10), 0u);
    // Top-left pixel, to pin down channel order beyond counting.
    EXPECT_EQ(image->rgb[0], raspberry.red);
    EXPECT_EQ(image->rgb[1], raspberry.green);
    EXPECT_EQ(image->rgb[2], raspberry.blue);

    const TestHome scratch;
    // Saved in the artifacts folder when there is one, so it can be inspected; otherwise in the
    // scratch home, which goes away with the test.
    const std::filesystem::path png = artifacts_folder().value_or(scratch.root()) / "selftest-capture.png";
    ASSERT_TRUE(save_png(*image, png));
    std::ifstream in(png, std::ios::binary);
    std::string signature(8, '\0');
    in.read(signature.data(), 8);
    // The first eight bytes must be the standard PNG file signature.
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
    // An empty image is refused instead of producing a file.
    EXPECT_FALSE(save_png(Image{}, scratch.root() / "empty.png"));
    // save_png does not create missing folders, and the failure is reported.
    EXPECT_FALSE(save_png(*image, scratch.root() / "missing-folder" / "x.png"));
}

TEST_F(X11ProbeTest, CloseRequestArrivesAsWindowManagerMessage) {
    AppWindow::Options options;
    options.wm_name = unique_name("close");
    const auto app = show(options);
    ASSERT_TRUE(app->ok());

    // The request is checked on the application's side below, by the event it receives.
    ASSERT_TRUE(m_probe->send_close_request(app->window()));
    const auto event = app->wait_for_event(ClientMessage);
    ASSERT_TRUE(event) << "no ClientMessage reached the application";
    EXPECT_EQ(event->xclient.window, app->window());
    EXPECT_EQ(event->xclient.message_type, app->atom("WM_PROTOCOLS"));
    EXPECT_EQ(event->xclient.format, 32);
    EXPECT_EQ(static_cast<Atom>(event->xclient.data.l[0]), app->atom("WM_DELETE_WINDOW"));
    // A request, not a destruction: the application decides (e.g. to hide instead).
    EXPECT_TRUE(m_probe->is_viewable(app->window()));

    AppWindow::Options no_protocol = options;
    no_protocol.wm_name = unique_name("close-unsupported");
    no_protocol.delete_protocol = false;
    const auto plain = show(no_protocol);
    ASSERT_TRUE(plain->ok());
    // This window does not list WM_DELETE_WINDOW in WM_PROTOCOLS, so the request is refused up
    // front. The error message names the missing protocol.
    const auto refused = m_probe->send_close_request(plain->window());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("WM_DELETE_WINDOW"), std::string::npos);
}

TEST_F(X11ProbeTest, FocusedWindowIsTheTopLevelAroundTheFocus) {
    AppWindow::Options options;
    options.wm_name = unique_name("focus");
    const auto app = show(options);
    ASSERT_TRUE(app->ok());
    const Window inner = app->add_child(10, 10, 30, 30, teal);

    // Focus is one per display and other tests run alongside: one that moves it in between gets retried.
    std::optional<WindowId> focused;
    // At most five tries, stopping as soon as the probe reports the expected top-level window.
    for (int attempt = 0; attempt < 5 && focused != app->window(); ++attempt) {
        XSetInputFocus(app->display(), inner, RevertToParent, CurrentTime);
        XSync(app->display(), False);
        // Focus is set on the inner child, yet the expected answer is its top-level parent.
        focused = m_probe->focused_window();
    }
    EXPECT_EQ(focused, app->window());
}

TEST_F(X11ProbeTest, IconifyRequestsAndOptionallyUnmapsLikeWindowManager) {
    AppWindow::Options options;
    options.wm_name = unique_name("iconify");
    const auto app = show(options);
    ASSERT_TRUE(app->ok());

    // RequestOnly only sends the request and still reports success even though the window stays on
    // screen.
    ASSERT_TRUE(m_probe->iconify(app->window(), IconifyMode::RequestOnly));
    EXPECT_TRUE(m_probe->is_viewable(app->window())) << "nobody handles the request without a window manager";

    // This mode unmaps the window itself; the application then receives UnmapNotify through the
    // StructureNotifyMask it selected.
    ASSERT_TRUE(m_probe->iconify(app->window(), IconifyMode::UnmapLikeWindowManager));
    EXPECT_FALSE(m_probe->is_mapped(app->window()));
    EXPECT_TRUE(app->wait_for_event(UnmapNotify)) << "the application did not see its window unmapped";
}

// ---- ChildProcess ------------------------------------------------------------------------------------

pid_t first_line_as_pid(const std::string& text) {
    // Returns 0 for "no pid yet". Callers treat only values above 0 as a real process.
    pid_t pid = 0;
    const auto end = text.find('\n');
    // Only complete first lines are parsed. "1234\n" gives 1234, while a partial "12" without a
    // newline, or a non-number, gives 0.
    if (end == std::string::npos || std::from_chars(text.data(), text.data() + end, pid).ec != std::errc())
        return 0;
    return pid;
}

// Gone, or ended and waiting to be reaped by someone else.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in /proc/PID/stat is in parentheses and may itself contain ')'. The last
    // ')' therefore marks its end, and the state letter follows ") ".
    const size_t close = text.rfind(')');
    // A missing /proc entry reads as empty text, so there is no ')', and the process counts as
    // gone. So does a zombie, state Z.
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(ChildProcessTest, ReportsExitCodesOutputFolderAndEnvironment) {
    const TestHome home;
    Environment environment = home.environment();
    set_environment_variable(environment, "ZELO_SELFTEST_VALUE", "first");
    // The expected output below is "second", so setting a variable again must leave the later
    // value in effect.
    set_environment_variable(environment, "ZELO_SELFTEST_VALUE", "second");

    struct Case {
        const char* name;
        std::string script;
        int exit_code;
        std::string out;
        std::string err;
    };
    // A shell killed by a signal is reported as 128 plus the signal number, the usual shell
    // convention.
    const std::vector<Case> cases = {
        {"success", "exit 0", 0, "", ""},
        {"exit code", "exit 42", 42, "", ""},
        {"ended by a signal", "kill -TERM $$", 128 + SIGTERM, "", ""},
        {"stdout and stderr kept apart", "echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"working folder and environment", "pwd; echo \"$ZELO_SELFTEST_VALUE\" \"$HOME\"", 0,
         home.home().string() + "\nsecond " + home.home().string() + "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh shell in the test home, with the prepared environment.
        auto child = ChildProcess::start({"sh", "-c", c.script}, environment, home.home());
        ASSERT_TRUE(child) << child.error().message;
        // wait_for_exit yields the exit code; after it, the process must no longer be running.
        EXPECT_EQ(child->wait_for_exit(10s), c.exit_code);
        EXPECT_FALSE(child->is_running());
        EXPECT_EQ(child->stdout_text(), c.out);
        EXPECT_EQ(child->stderr_text(), c.err);
    }
}

TEST(ChildProcessTest, StartFailuresAreErrorValues) {
    const TestHome home;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::filesystem::path folder;
        std::string mentioned;
    };
    const std::vector<Case> cases = {
        {"no program", {}, {}, "no program"},
        {"unknown program", {"zelo-no-such-program"}, {}, "zelo-no-such-program"},
        {"missing working folder", {"true"}, home.root() / "absent", "No such file"},
        {"not executable", {(home.root() / "plain-file").string()}, {}, "ermission denied"},
    };
    // Written and stripped of its execute bit before the loop, so the "not executable" case fails
    // with a permission error. Matching "ermission" accepts either capitalisation.
    std::ofstream(home.root() / "plain-file") << "#!/bin/sh\n";
    ::chmod((home.root() / "plain-file").c_str(), 0600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto child = ChildProcess::start(c.argv, current_environment(), c.folder);
        ASSERT_FALSE(child);
        EXPECT_NE(child.error().message.find(c.mentioned), std::string::npos) << child.error().message;
    }
}

// A test runner started in the background ignores SIGINT, and children inherit ignored signals.
TEST(ChildProcessTest, SignalsReachTheProgramWithDefaultHandling) {
    // Ignore SIGINT only around start(), so the child inherits the ignored disposition as a
    // background runner's would. The previous handler is restored right after.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGINT, &ignore, &previous);
    // The child must reset SIGINT to default handling; otherwise sleep would ignore the signal and
    // the 10 s wait below would time out.
    auto child = ChildProcess::start({"sleep", "30"}, current_environment());
    ::sigaction(SIGINT, &previous, nullptr);
    ASSERT_TRUE(child) << child.error().message;

    // A 50 ms wait on a 30 s sleep returns no exit code and leaves the process running.
    EXPECT_EQ(child->wait_for_exit(50ms), std::nullopt);
    EXPECT_TRUE(child->is_running());
    EXPECT_TRUE(child->send_signal(SIGINT));
    EXPECT_EQ(child->wait_for_exit(10s), 128 + SIGINT);
    EXPECT_FALSE(child->is_running());
    // Once the child has exited, sending another signal fails.
    EXPECT_FALSE(child->send_signal(SIGTERM));
}

TEST(ChildProcessTest, OutputIsReadableWhileItRuns) {
    auto child = ChildProcess::start({"sh", "-c", "echo ready; echo warming >&2; exec sleep 30"},
                                     current_environment());
    ASSERT_TRUE(child) << child.error().message;
    // The shell stays alive through exec'd sleep, so both outputs must be readable before the
    // process ends.
    EXPECT_TRUE(eventually([&] { return child->stdout_text() == "ready\n"; }));
    EXPECT_TRUE(eventually([&] { return child->stderr_text() == "warming\n"; }));
    EXPECT_TRUE(child->is_running());
}

TEST(ChildProcessTest, InheritsNoDescriptorOfTheTestProcess) {
    // Descriptors 0 to 2 are taken, so a fresh descriptor is at least 3. It is left inheritable on
    // purpose.
    const int stray = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as careless code leaves them
    ASSERT_GE(stray, 3);
    // The shell checks its own /proc/self/fd for the same number, so "open" would mean the child
    // inherited it.
    const std::string probe =
        "test -e /proc/self/fd/" + std::to_string(stray) + " && echo open || echo closed";
    const auto result = run_command({"sh", "-c", probe}, current_environment(), 10s);
    ::close(stray);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stdout_text, "closed\n");
}

TEST(ChildProcessTest, DestructorLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::string script;  // prints the PID of a process that would outlive it
    };
    // All three cases print a sleeping process's pid. In the second, the shell exits at once,
    // leaving the sleep orphaned. In the third, setsid puts it in a new session and process group,
    // out of reach of a signal to the original group.
    const std::vector<Case> cases = {
        {"child in the group", "sleep 300 & echo $!; wait"},
        {"orphan left in the group", "sleep 300 & echo $!"},
        {"child in a session of its own", "setsid sleep 300 & echo $!; wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t left = 0;
        {
            auto child = ChildProcess::start({"sh", "-c", c.script}, current_environment());
            ASSERT_TRUE(child) << child.error().message;
            // Waits for the whole first line, since the pid is printed before the shell waits.
            ASSERT_TRUE(eventually([&] { return first_line_as_pid(child->stdout_text()) > 0; }));
            left = first_line_as_pid(child->stdout_text());
            // The process must be alive while the child object still exists, so a later "gone"
            // really comes from the destructor.
            ASSERT_FALSE(process_gone(left));
        }
        EXPECT_TRUE(eventually([&] { return process_gone(left); })) << "pid " << left << " still runs";
        // Kills a leftover by hand after a failure, so it does not outlive the test run.
        if (!process_gone(left))
            ::kill(left, SIGKILL);
    }
}

TEST(ChildProcessTest, DescendantsFollowsTheWholeTree) {
    // The outer shell backgrounds an inner shell, which backgrounds sleep and prints its pid; both
    // shells wait, so the whole tree stays alive.
    auto child =
        ChildProcess::start({"sh", "-c", "sh -c 'sleep 30 & echo $!; wait' & wait"}, current_environment());
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(eventually([&] { return first_line_as_pid(child->stdout_text()) > 0; }));
    const pid_t grandchild = first_line_as_pid(child->stdout_text());
    // The inner shell and the sleep make exactly two descendants. The child's own pid must not be
    // among them.
    const std::vector<pid_t> found = descendants(child->pid());
    EXPECT_EQ(found.size(), 2u);  // the inner shell and its sleep
    EXPECT_NE(std::find(found.begin(), found.end(), grandchild), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), child->pid()), found.end());
}

TEST(ChildProcessTest, RunCommandStopsAProgramThatOverrunsItsTime) {
    const auto finished = run_command({"sh", "-c", "echo done"}, current_environment(), 10s);
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(finished->exit_code, 0);
    EXPECT_EQ(finished->stdout_text, "done\n");

    // The 300 ms limit ends the 300 s sleep. The exit code is then empty, but output printed
    // before the stop is kept.
    const auto overran =
        run_command({"sh", "-c", "echo started; exec sleep 300"}, current_environment(), 300ms);
    ASSERT_TRUE(overran) << overran.error().message;
    EXPECT_EQ(overran->exit_code, std::nullopt);
    EXPECT_EQ(overran->stdout_text, "started\n");
}

// ---- TestHome ----------------------------------------------------------------------------------------

std::optional<std::string> variable(const Environment& environment, std::string_view name) {
    std::optional<std::string> found;
    for (const std::string& entry : environment) {
        // The name must be followed by '=' so that, e.g., "PATHX=..." does not match PATH. The
        // size check keeps entry[name.size()] in range.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            // Reports a variable listed twice, because a process could then see either value.
            EXPECT_FALSE(found) << name << " appears twice";
            found = entry.substr(name.size() + 1);
        }
    }
    return found;
}

TEST(TestHomeTest, MakesPrivateFoldersAndPointsTheEnvironmentAtThem) {
    const TestHome home;
    const Environment environment = home.environment();
    struct Case {
        const char* variable;
        std::filesystem::path folder;
    };
    const std::vector<Case> cases = {
        {"HOME", home.home()},
        {"XDG_CONFIG_HOME", home.config()},
        {"XDG_DATA_HOME", home.data()},
        {"XDG_CACHE_HOME", home.cache()},
        {"XDG_RUNTIME_DIR", home.runtime()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        EXPECT_EQ(variable(environment, c.variable), c.folder.string());
        struct stat info {};
        ASSERT_EQ(::stat(c.folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // Masking with 07777 drops the file-type bits, leaving permissions, which must be
        // owner-only 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(c.folder.parent_path(), home.root());
    }
    // The test's own PATH must pass through unchanged; only the listed variables are pointed at
    // the test folders.
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(variable(environment, "PATH"), std::string(path)) << "the rest of the environment is kept";

    const TestHome other;
    // Two homes made in the same process get different roots.
    EXPECT_NE(other.root(), home.root());
}

TEST(TestHomeTest, RemovesEverythingEvenFoldersWithoutWritePermission) {
    std::filesystem::path root;
    {
        const TestHome home;
        root = home.root();
        // A nested folder with a file, then both folders made read-only (0500). Their entries
        // cannot be removed without first restoring write permission.
        const std::filesystem::path locked = home.data() / "app" / "locked";
        std::filesystem::create_directories(locked);
        std::ofstream(locked / "file") << "data";
        ::chmod(locked.c_str(), 0500);
        ::chmod((home.data() / "app").c_str(), 0500);
    }
    // The destructor ran at the end of the block, and not even the root may remain.
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace zelo::test
