/*
 * Implements the X11 probe over one Xlib connection held in State, plus PNG writing, colour
 * counting and the artifacts folder. Calls that query or change windows first open an ErrorTrap on
 * the stack, so protocol errors from their requests are collected into State::errors rather than
 * reaching the process's previous handler. Window searches walk XQueryTree results depth-first and
 * judge each window through State's property readers; the waits repeat those searches every
 * poll_pause until a deadline. A capture reads the window with XGetImage and rebuilds 8-bit RGB
 * from the image's colour masks.
 */
#include "support/x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include "base/text.hpp"

// The header names window ids without including Xlib; this check lets Window and WindowId vectors
// and values pass between the two with no conversion.
static_assert(std::is_same_v<Window, zelo::test::WindowId>, "WindowId must be Xlib's Window");

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

// The sleep between polls in wait_for and wait_until_viewable; a wait always searches at least
// once, even with a zero timeout, then checks the deadline before each sleep.
constexpr auto poll_pause = 10ms;

// Xlib reports protocol errors to one handler per process. A trap installs the recording handler for the
// length of one probe call, then puts back whatever was there before: GTK's own handler aborts on errors
// it did not ask for, and a test may run GTK and a probe side by side.
thread_local std::vector<std::string>* t_trapped_errors = nullptr;

// Xlib calls this for each protocol error; it keeps a readable line only when the calling thread
// has an open trap, so errors seen on a thread without one are dropped.
int record_error(Display* display, XErrorEvent* event) {
    if (t_trapped_errors != nullptr) {
        // XGetErrorText writes at most sizeof text bytes, so a longer description is cut short
        // rather than overflowing.
        char text[128] = {};
        XGetErrorText(display, event->error_code, text, sizeof text);
        t_trapped_errors->push_back(std::string(text) + " (request " + std::to_string(event->request_code) +
                                    ", resource " + std::to_string(event->resourceid) + ")");
    }
    return 0;
}

// Traps nest: each keeps the previous thread pointer and handler and restores them in its
// destructor, so an inner trap's errors stay out of the outer trap's vector until they are copied
// to the shared log.
class ErrorTrap {
  public:
    ErrorTrap(Display* display, std::vector<std::string>& log) : m_display(display), m_log(log) {
        // Flushing and waiting first makes errors from earlier requests reach the old handler, not
        // this trap.
        XSync(m_display, False);
        m_outer_errors = std::exchange(t_trapped_errors, &m_errors);
        m_outer_handler = XSetErrorHandler(record_error);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    ~ErrorTrap() {
        // Waiting for the server here makes errors from this call's last requests arrive while
        // record_error is still installed; without it they could reach the restored handler later.
        XSync(m_display, False);
        XSetErrorHandler(m_outer_handler);
        t_trapped_errors = m_outer_errors;
        // Every error the trap saw also goes to the probe's log, which take_errors hands out.
        m_log.insert(m_log.end(), m_errors.begin(), m_errors.end());
    }

    // Whether any request so far failed; waits for the server's answer to all of them.
    bool failed() {
        // Errors arrive only when the server answers, so the sync is what makes an empty list mean
        // success.
        XSync(m_display, False);
        return !m_errors.empty();
    }
    std::string describe(std::string what) const {
        // Only the most recent error is added, e.g. "XGetImage failed: BadMatch ...".
        return m_errors.empty() ? what : what + ": " + m_errors.back();
    }

  private:
    Display* m_display;
    std::vector<std::string>& m_log;
    std::vector<std::string> m_errors;
    std::vector<std::string>* m_outer_errors = nullptr;
    XErrorHandler m_outer_handler = nullptr;
};

struct XFreeDeleter {
    void operator()(void* data) const {
        if (data != nullptr)
            XFree(data);
    }
};
// Frees Xlib-allocated buffers (property data, window lists) when the pointer leaves scope, also
// on early returns.
template <class T>
using XPointer = std::unique_ptr<T, XFreeDeleter>;

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Each Latin-1 byte is the Unicode code point of the same value, so byte 0xE9 becomes U+00E9,
// written as two UTF-8 bytes.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string text;
    for (const char byte : bytes)
        append_utf8(text, static_cast<char32_t>(static_cast<unsigned char>(byte)));
    return text;
}

// One colour channel of a TrueColor pixel value.
struct Channel {
    unsigned long mask = 0;
    int shift = 0;
    unsigned long maximum = 0;

    // shift is the position of the lowest set bit and maximum the mask moved down to bit 0; e.g. a
    // 16-bit red mask 0xF800 gives shift 11 and maximum 31.
    explicit Channel(unsigned long channel_mask)
        : mask(channel_mask),
          shift(channel_mask == 0 ? 0 : std::countr_zero(channel_mask)),
          maximum(channel_mask >> shift) {}

    std::uint8_t value_of(unsigned long pixel) const {
        const unsigned long value = (pixel & mask) >> shift;
        // Channels narrower than 8 bits are scaled to 0..255: with maximum 31, a value of 16 gives
        // 16*255/31 = 131 and 31 gives 255.
        return static_cast<std::uint8_t>(maximum == 255 ? value : value * 255 / maximum);
    }
};

}  // namespace

// One connection per probe, closed by DisplayCloser when the probe is destroyed; the atoms are
// interned once in open and errors accumulates trap output until take_errors empties it.
struct X11Probe::State {
    std::unique_ptr<Display, DisplayCloser> display;
    Window root = 0;
    Atom wm_protocols = 0;
    Atom wm_delete_window = 0;
    Atom net_wm_name = 0;
    Atom utf8_string = 0;
    Atom wm_client_leader = 0;
    Atom net_wm_pid = 0;
    std::vector<std::string> errors;

    Display* x() const { return display.get(); }

    struct Tree {
        Window parent = 0;
        std::vector<Window> children;
    };
    // XQueryTree lists children in stacking order, bottom first; nullopt when the request fails,
    // for instance because the window has vanished.
    std::optional<Tree> query_tree(Window window) const {
        Window root_return = 0;
        Tree tree;
        Window* list = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x(), window, &root_return, &tree.parent, &list, &count) == 0)
            return std::nullopt;
        const XPointer<Window> owned(list);
        tree.children.assign(list, list + count);
        return tree;
    }

    std::vector<Window> children(Window window) const {
        auto tree = query_tree(window);
        // A vanished window yields no children, so a search over a changing tree just skips that
        // branch.
        return tree ? std::move(tree->children) : std::vector<Window>{};
    }

    std::optional<Window> parent_of(Window window) const {
        auto tree = query_tree(window);
        return tree ? std::optional<Window>(tree->parent) : std::nullopt;
    }

    // A text property as UTF-8: UTF8_STRING as it is, STRING from Latin-1 (ICCCM 2.7.1), anything else
    // (COMPOUND_TEXT) through Xlib's converter.
    std::optional<std::string> text_property(Window window, Atom property) const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* raw = nullptr;
        // The length is counted in 32-bit units, so at most 1<<16 of them (256 KiB) are read; a
        // longer value is cut at that size, since remaining is not used.
        if (XGetWindowProperty(x(), window, property, 0, 1 << 16, False, AnyPropertyType, &type, &format,
                               &count, &remaining, &raw) != Success) {
            return std::nullopt;
        }
        const XPointer<unsigned char> data(raw);
        // Only 8-bit text is accepted; a missing property comes back with type None.
        if (type == None || format != 8 || raw == nullptr)
            return std::nullopt;
        const std::string_view bytes(reinterpret_cast<const char*>(raw), count);
        if (type == utf8_string)
            return std::string(bytes);
        if (type == XA_STRING)
            return latin1_to_utf8(bytes);
        XTextProperty text{raw, type, format, count};
        char** list = nullptr;
        int items = 0;
        // A negative result is a conversion failure; a positive one counts characters that could
        // not be converted, and that text is still used.
        if (Xutf8TextPropertyToTextList(x(), &text, &list, &items) < Success || list == nullptr)
            return std::nullopt;
        // Only the first string of a multi-string property is kept.
        std::string converted = items > 0 ? list[0] : "";
        XFreeStringList(list);
        return converted;
    }

    bool has_name(Window window, std::string_view name) const {
        // _NET_WM_NAME is tried first; a window matches when either title equals NAME exactly.
        const auto net_name = text_property(window, net_wm_name);
        if (net_name && *net_name == name)
            return true;
        const auto wm_name = text_property(window, XA_WM_NAME);
        return wm_name && *wm_name == name;
    }

    bool has_class(Window window, std::string_view name) const {
        XClassHint hint{};
        if (XGetClassHint(x(), window, &hint) == 0)
            return false;
        // Either the instance name or the class name may match.
        const bool matches = (hint.res_name != nullptr && name == hint.res_name) ||
                             (hint.res_class != nullptr && name == hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
        return matches;
    }

    std::optional<XWindowAttributes> attributes(Window window) const {
        XWindowAttributes result{};
        if (XGetWindowAttributes(x(), window, &result) == 0)
            return std::nullopt;
        return result;
    }

    // One CARDINAL or WINDOW value (format 32 data arrives as an array of long, whatever its size).
    std::optional<unsigned long> number_property(Window window, Atom property, Atom type) const {
        Atom actual_type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* raw = nullptr;
        if (XGetWindowProperty(x(), window, property, 0, 1, False, type, &actual_type, &format, &count,
                               &remaining, &raw) != Success) {
            return std::nullopt;
        }
        const XPointer<unsigned char> data(raw);
        // Requesting TYPE makes the server report a different actual type and no data when the
        // property has another type, so that case and a wrong format or count are all treated as
        // missing.
        if (actual_type != type || format != 32 || count != 1 || raw == nullptr)
            return std::nullopt;
        // Xlib hands format 32 values back as long, so reading one unsigned long is right even
        // where long is 64 bits.
        return *reinterpret_cast<const unsigned long*>(raw);
    }

    std::optional<pid_t> pid_of(Window window) const {
        const auto pid = number_property(window, net_wm_pid, XA_CARDINAL);
        if (!pid)
            return std::nullopt;
        return static_cast<pid_t>(*pid);
    }

    // Windows that carry a title but can never be seen. GTK gives its client leader, an unmapped 10x10
    // window that is its own WM_CLIENT_LEADER (ICCCM 5.1), the title of the first window it names, and
    // makes it before that window; other toolkits keep named InputOnly windows.
    bool is_stand_in(Window window) const {
        const auto window_attributes = attributes(window);
        if (!window_attributes || window_attributes->c_class == InputOnly)
            return true;
        return window_attributes->map_state == IsUnmapped &&
               number_property(window, wm_client_leader, XA_WINDOW) == window;
    }
};

X11Probe::X11Probe(std::unique_ptr<State> state) : m_state(std::move(state)) {}
X11Probe::X11Probe(X11Probe&& other) noexcept = default;
X11Probe& X11Probe::operator=(X11Probe&& other) noexcept = default;
X11Probe::~X11Probe() = default;

Expected<X11Probe, ProbeError> X11Probe::open() {
    const char* name = std::getenv("DISPLAY");
    // An unset or empty DISPLAY is rejected here rather than left for XOpenDisplay to resolve.
    if (name == nullptr || *name == '\0')
        return make_unexpected(ProbeError{"DISPLAY is not set (run the test in tests/gui/session.sh)"});
    return open(name);
}

Expected<X11Probe, ProbeError> X11Probe::open(const std::string& display_name) {
    auto state = std::make_unique<State>();
    state->display.reset(XOpenDisplay(display_name.c_str()));
    if (!state->display)
        return make_unexpected(ProbeError{"cannot connect to the X display " + display_name});
    Display* display = state->x();
    state->root = DefaultRootWindow(display);
    // With only_if_exists False the atoms are created when missing, so each field holds a real
    // atom even on a fresh server.
    state->wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    state->wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    state->net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    state->utf8_string = XInternAtom(display, "UTF8_STRING", False);
    state->wm_client_leader = XInternAtom(display, "WM_CLIENT_LEADER", False);
    state->net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    // Without a compositor, what XGetImage returns for the covered part of a window is undefined, and
    // parallel tests put their windows where they like. Automatic redirection keeps every top-level's
    // contents in its own pixmap (the server still draws the screen); it lasts while a probe is
    // connected, and several probes may hold it at once.
    int event_base = 0;
    int error_base = 0;
    // Without the extension the probe still opens; capture then reads whatever the screen holds
    // where a window is covered.
    if (XCompositeQueryExtension(display, &event_base, &error_base) != 0) {
        // A failed redirection is recorded in the probe's errors, not reported from open; the trap
        // ends before the probe is returned.
        const ErrorTrap trap(display, state->errors);
        XCompositeRedirectSubwindows(display, state->root, CompositeRedirectAutomatic);
    }
    return X11Probe(std::move(state));
}

WindowId X11Probe::root() const {
    return m_state->root;
}

std::vector<WindowId> X11Probe::find_windows_by_name(std::string_view name, const WindowFilter& filter) {
    return find_windows(MatchBy::Name, name, filter);
}

std::vector<WindowId> X11Probe::find_windows_by_class(std::string_view class_name,
                                                      const WindowFilter& filter) {
    return find_windows(MatchBy::Class, class_name, filter);
}

std::vector<WindowId> X11Probe::find_windows(MatchBy by, std::string_view text, const WindowFilter& filter) {
    State& state = *m_state;
    const ErrorTrap trap(state.x(), state.errors);
    std::vector<WindowId> found;
    // find_windows uses one trap for the whole walk, so errors from windows vanishing mid-search
    // are logged once and the walk goes on.
    std::vector<Window> pending = state.children(state.root);
    // Children come bottom of the stack first; a stack of pending windows walks depth-first in that order.
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        const Window window = pending.back();
        pending.pop_back();
        const bool matches =
            by == MatchBy::Name ? state.has_name(window, text) : state.has_class(window, text);
        // The filters run after the name or class test; an owner filter drops windows without
        // _NET_WM_PID, as nullopt never equals a pid.
        if (matches && !state.is_stand_in(window) &&
            (!filter.owner || state.pid_of(window) == filter.owner)) {
            found.push_back(window);
        }
        if (filter.search == WindowSearch::AnyDepth) {
            std::vector<Window> below = state.children(window);
            // Children are pushed in reverse so the lowest child is popped next: a pre-order walk
            // that visits each subtree before the next sibling.
            pending.insert(pending.end(), below.rbegin(), below.rend());
        }
    }
    return found;
}

std::vector<WindowId> X11Probe::top_level_windows() {
    const ErrorTrap trap(m_state->x(), m_state->errors);
    std::vector<Window> windows = m_state->children(m_state->root);
    // Window and WindowId are the same type (see the static_assert), so this only copies the ids.
    return {windows.begin(), windows.end()};
}

std::optional<WindowId> X11Probe::wait_for_window(std::string_view name, std::chrono::milliseconds timeout,
                                                  const WindowFilter& filter, WindowState wanted) {
    return wait_for(MatchBy::Name, name, timeout, filter, wanted);
}

std::optional<WindowId> X11Probe::wait_for_window_of_class(std::string_view class_name,
                                                           std::chrono::milliseconds timeout,
                                                           const WindowFilter& filter, WindowState wanted) {
    return wait_for(MatchBy::Class, class_name, timeout, filter, wanted);
}

std::optional<WindowId> X11Probe::wait_for(MatchBy by, std::string_view text,
                                           std::chrono::milliseconds timeout, const WindowFilter& filter,
                                           WindowState wanted) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::vector<WindowId> found = find_windows(by, text, filter);
        if (wanted == WindowState::Viewable)
            std::erase_if(found, [this](WindowId window) { return !is_viewable(window); });
        if (!found.empty())
            return found.back();
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(poll_pause);
    }
}

std::optional<pid_t> X11Probe::window_pid(WindowId window) {
    const ErrorTrap trap(m_state->x(), m_state->errors);
    return m_state->pid_of(window);
}

std::optional<std::string> X11Probe::window_name(WindowId window) {
    State& state = *m_state;
    const ErrorTrap trap(state.x(), state.errors);
    if (auto name = state.text_property(window, state.net_wm_name))
        return name;
    return state.text_property(window, XA_WM_NAME);
}

bool X11Probe::is_mapped(WindowId window) {
    const ErrorTrap trap(m_state->x(), m_state->errors);
    const auto attributes = m_state->attributes(window);
    return attributes && attributes->map_state != IsUnmapped;
}

bool X11Probe::is_viewable(WindowId window) {
    const ErrorTrap trap(m_state->x(), m_state->errors);
    const auto attributes = m_state->attributes(window);
    return attributes && attributes->map_state == IsViewable;
}

bool X11Probe::wait_until_viewable(WindowId window, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!is_viewable(window)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_pause);
    }
    return true;
}

std::optional<WindowGeometry> X11Probe::geometry(WindowId window) {
    State& state = *m_state;
    const ErrorTrap trap(state.x(), state.errors);
    const auto attributes = state.attributes(window);
    if (!attributes)
        return std::nullopt;
    WindowGeometry result;
    result.width = attributes->width;
    result.height = attributes->height;
    Window child = 0;
    // Translating the window's origin (0,0) to root coordinates gives the screen position of its
    // inside; width and height from the attributes leave the border out.
    if (XTranslateCoordinates(state.x(), window, state.root, 0, 0, &result.x, &result.y, &child) == 0)
        return std::nullopt;
    return result;
}

std::optional<WindowId> X11Probe::focused_window() {
    State& state = *m_state;
    const ErrorTrap trap(state.x(), state.errors);
    Window focus = 0;
    int revert_to = 0;
    XGetInputFocus(state.x(), &focus, &revert_to);
    // PointerRoot means focus follows the pointer, so there is no single window to report.
    if (focus == None || focus == PointerRoot || focus == state.root)
        return std::nullopt;
    // Toolkits give the focus to a child of the top-level (GTK uses a small focus window).
    Window window = focus;
    // Climbs one parent per request until the parent is the root; a failed query, e.g. because the
    // window vanished meanwhile, gives nullopt.
    while (true) {
        const std::optional<Window> parent = state.parent_of(window);
        if (!parent || *parent == None)
            return std::nullopt;
        if (*parent == state.root)
            return window;
        window = *parent;
    }
}

Expected<Image, ProbeError> X11Probe::capture(WindowId window) {
    State& state = *m_state;
    ErrorTrap trap(state.x(), state.errors);
    const auto attributes = state.attributes(window);
    if (!attributes)
        return make_unexpected(ProbeError{trap.describe("no such window")});
    // XGetImage needs a viewable window, so this is checked before the request is sent.
    if (attributes->map_state != IsViewable)
        return make_unexpected(ProbeError{"the window is not viewable"});
    const int visual_class = attributes->visual->c_class;
    if (visual_class != TrueColor && visual_class != DirectColor)
        return make_unexpected(ProbeError{"only TrueColor and DirectColor windows can be captured"});

    const std::unique_ptr<XImage, ImageDeleter> image(
        XGetImage(state.x(), window, 0, 0, static_cast<unsigned>(attributes->width),
                  static_cast<unsigned>(attributes->height), AllPlanes, ZPixmap));
    // failed() waits for the server, so an error such as BadMatch for a window that reaches past
    // the screen is caught even when Xlib returned an image.
    if (!image || trap.failed())
        return make_unexpected(ProbeError{trap.describe("XGetImage failed")});
    const Channel red(image->red_mask);
    const Channel green(image->green_mask);
    const Channel blue(image->blue_mask);
    if (red.mask == 0 || green.mask == 0 || blue.mask == 0)
        return make_unexpected(ProbeError{"the image has no colour masks"});

    Image result;
    result.width = image->width;
    result.height = image->height;
    // Width and height come from the returned image, and the buffer holds exactly three bytes per
    // pixel with no row padding.
    result.rgb.resize(static_cast<size_t>(result.width) * static_cast<size_t>(result.height) * 3);
    const int bits = image->bits_per_pixel;
    const int bytes_per_pixel = bits / 8;
    // Only 24 and 32 bits per pixel are read byte by byte; any other depth, such as 16, goes
    // through the slower XGetPixel.
    const bool whole_bytes = bits == 24 || bits == 32;
    size_t out = 0;
    for (int y = 0; y < image->height; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(image->data) +
                          static_cast<ptrdiff_t>(y) * image->bytes_per_line;
        for (int x = 0; x < image->width; ++x) {
            unsigned long pixel = 0;
            if (whole_bytes) {
                // The server's byte order, not this machine's, decides how a pixel is laid out.
                const unsigned char* bytes = row + static_cast<ptrdiff_t>(x) * bytes_per_pixel;
                for (int i = 0; i < bytes_per_pixel; ++i) {
                    // For LSBFirst the bytes are read from the last to the first, so memory bytes
                    // 11 22 33 44 at 32 bits build the pixel value 0x44332211.
                    const int index = image->byte_order == LSBFirst ? bytes_per_pixel - 1 - i : i;
                    pixel = (pixel << 8) | bytes[index];
                }
            } else {
                pixel = XGetPixel(image.get(), x, y);
            }
            result.rgb[out++] = red.value_of(pixel);
            result.rgb[out++] = green.value_of(pixel);
            result.rgb[out++] = blue.value_of(pixel);
        }
    }
    return result;
}

Expected<void, ProbeError> X11Probe::send_close_request(WindowId window) {
    State& state = *m_state;
    ErrorTrap trap(state.x(), state.errors);
    Atom* raw = nullptr;
    int count = 0;
    // A zero result with no protocol error means the property is absent: raw stays null and count
    // 0, so the search below reports a missing WM_DELETE_WINDOW.
    if (XGetWMProtocols(state.x(), window, &raw, &count) == 0 && trap.failed())
        return make_unexpected(ProbeError{trap.describe("cannot read WM_PROTOCOLS")});
    const XPointer<Atom> protocols(raw);
    if (std::find(raw, raw + count, state.wm_delete_window) == raw + count) {
        return make_unexpected(
            ProbeError{"the window does not list WM_DELETE_WINDOW in WM_PROTOCOLS; a window manager would "
                       "kill its client instead"});
    }

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = state.wm_protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(state.wm_delete_window);
    // The timestamp field carries CurrentTime.
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the event to the client that created the window (ICCCM 4.2.8).
    if (XSendEvent(state.x(), window, False, NoEventMask, &event) == 0 || trap.failed())
        return make_unexpected(ProbeError{trap.describe("XSendEvent failed")});
    return {};
}

Expected<void, ProbeError> X11Probe::iconify(WindowId window, IconifyMode mode) {
    State& state = *m_state;
    ErrorTrap trap(state.x(), state.errors);
    // XIconifyWindow sends a WM_CHANGE_STATE message to the root window; zero means the request
    // could not be made.
    if (XIconifyWindow(state.x(), window, DefaultScreen(state.x())) == 0 || trap.failed())
        return make_unexpected(ProbeError{trap.describe("XIconifyWindow failed")});
    if (mode == IconifyMode::UnmapLikeWindowManager) {
        // The unmap follows the request, as a window manager would handle it; trap.failed() waits
        // for the server before reporting success.
        XUnmapWindow(state.x(), window);
        if (trap.failed())
            return make_unexpected(ProbeError{trap.describe("XUnmapWindow failed")});
    }
    return {};
}

std::vector<std::string> X11Probe::take_errors() {
    // The log is left empty, so each error is returned once.
    return std::exchange(m_state->errors, {});
}

Expected<void, ProbeError> save_png(const Image& image, const std::filesystem::path& path) {
    const size_t expected_size = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
    // A size mismatch, e.g. 10x10 with 299 bytes instead of 300, is refused before any pixel is
    // read.
    if (image.width <= 0 || image.height <= 0 || image.rgb.size() != expected_size)
        return make_unexpected(ProbeError{"the image is empty or its size does not match its pixels"});

    const std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(
        g_bytes_new(image.rgb.data(), image.rgb.size()), &g_bytes_unref);
    const std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height,
                                  image.width * 3),
        &g_object_unref);
    if (!pixbuf)
        return make_unexpected(ProbeError{"gdk_pixbuf_new_from_bytes failed"});
    GError* raw_error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw_error, nullptr) != FALSE;
    const std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, &g_error_free);
    if (!saved)
        return make_unexpected(
            ProbeError{"cannot write " + path.string() + ": " + (error ? error->message : "unknown error")});
    return {};
}

std::size_t count_pixels_near(const Image& image, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                              int tolerance) {
    const auto near = [tolerance](std::uint8_t value, std::uint8_t wanted) {
        // The bounds are inclusive: tolerance 2 around 200 accepts 198 to 202, and a negative
        // tolerance accepts nothing.
        return std::abs(static_cast<int>(value) - static_cast<int>(wanted)) <= tolerance;
    };
    std::size_t count = 0;
    // Stepping by three over whole triplets only; any trailing partial triplet is ignored.
    for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        if (near(image.rgb[i], red) && near(image.rgb[i + 1], green) && near(image.rgb[i + 2], blue))
            ++count;
    }
    return count;
}

std::optional<std::filesystem::path> artifacts_folder() {
    const char* folder = std::getenv("ZELO_ARTIFACTS_DIR");
    if (folder == nullptr || *folder == '\0')
        return std::nullopt;
    std::error_code error;
    // An existing folder is no error; only a failure to create it gives nullopt, so callers may
    // skip saving.
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::nullopt;
    return std::filesystem::path(folder);
}

}  // namespace zelo::test
