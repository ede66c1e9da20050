// Looks at the X display the way a user would: finds windows by title, reads their state, takes screenshots
// and sends what a window manager would send. Single-threaded: one probe per test thread, owned by the test.
// Xlib's types stay out of this header (its macros None, Bool, Status... clash with GoogleTest and GTK).
// Protocol errors are recorded, not fatal; losing the X server itself ends the test program (Xlib's rule).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace zelo::test {

// An X11 window id (Xlib's Window).
using WindowId = unsigned long;

struct ProbeError {
    std::string message;
};

// Size of the window's inside and where that is on the screen (root coordinates).
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A screenshot: 8-bit RGB, rows top to bottom, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// Which windows a search by name looks at.
enum class WindowSearch {
    TopLevel,  // children of the root: a program's windows, as there is no window manager to frame them
    AnyDepth,  // every window, e.g. a tray icon embedded in the tray's window
};

// Which windows a search by name keeps. Tests run in parallel on one display, so a window title alone
// may match another test's program: give the owner to keep only that process's windows.
struct WindowFilter {
    WindowSearch search = WindowSearch::TopLevel;
    std::optional<pid_t> owner;  // only windows whose _NET_WM_PID is this process

    static WindowFilter of_process(pid_t pid, WindowSearch search = WindowSearch::TopLevel) {
        return WindowFilter{search, pid};
    }
    static WindowFilter at_any_depth() { return WindowFilter{WindowSearch::AnyDepth, std::nullopt}; }
};

enum class WindowState {
    Any,       // it exists
    Viewable,  // it and all its ancestors are mapped
};

enum class IconifyMode {
    // XIconifyWindow only: a WM_CHANGE_STATE request to the window manager. The session has none, so
    // nothing happens to the window; the call shows that the request can be made, no more.
    RequestOnly,
    // The request, then what a window manager does with it: unmap the window. Without a window manager,
    // GTK takes an unmap it did not ask for as "iconified", and showing or presenting the window maps it
    // again. WM_STATE is not written: nobody would keep it up to date when the window is mapped again.
    UnmapLikeWindowManager,
};

class X11Probe {
  public:
    // Connects to $DISPLAY, or to DISPLAY_NAME.
    static Expected<X11Probe, ProbeError> open();
    static Expected<X11Probe, ProbeError> open(const std::string& display_name);

    X11Probe(X11Probe&& other) noexcept;
    X11Probe& operator=(X11Probe&& other) noexcept;
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;
    ~X11Probe();

    WindowId root() const;

    // Windows whose _NET_WM_NAME or WM_NAME is exactly NAME (UTF-8) and that pass FILTER, bottom of the
    // stack first. Named windows that can never be shown are left out: InputOnly windows, and a toolkit's
    // client leader (GTK copies the first window title onto that unmapped 10x10 window).
    std::vector<WindowId> find_windows_by_name(std::string_view name, const WindowFilter& filter = {});
    // Windows whose WM_CLASS names CLASS_NAME as its instance or its class, and that pass FILTER, bottom of
    // the stack first; stand-ins left out as above. A toolkit sets WM_CLASS once and keeps it, while titles
    // may change (a tray icon's title is its tooltip).
    std::vector<WindowId> find_windows_by_class(std::string_view class_name, const WindowFilter& filter = {});
    // Every child of the root, bottom of the stack first: unnamed ones too, such as an open menu's popup
    // window.
    std::vector<WindowId> top_level_windows();
    // The topmost match once there is one in STATE. Viewable by default: a program may make and drop
    // windows before it shows the one a user sees.
    std::optional<WindowId> wait_for_window(std::string_view name, std::chrono::milliseconds timeout,
                                            const WindowFilter& filter = {},
                                            WindowState state = WindowState::Viewable);
    // wait_for_window by WM_CLASS (see find_windows_by_class).
    std::optional<WindowId> wait_for_window_of_class(std::string_view class_name,
                                                     std::chrono::milliseconds timeout,
                                                     const WindowFilter& filter = {},
                                                     WindowState state = WindowState::Viewable);
    // _NET_WM_PID: the process that made the window, as its toolkit says.
    std::optional<pid_t> window_pid(WindowId window);
    // _NET_WM_NAME, else WM_NAME; nullopt for an unnamed or vanished window.
    std::optional<std::string> window_name(WindowId window);

    // Mapped: the window itself was mapped. Viewable: it and every ancestor are mapped, i.e. it can be
    // seen unless covered. A vanished window is neither.
    bool is_mapped(WindowId window);
    bool is_viewable(WindowId window);
    bool wait_until_viewable(WindowId window, std::chrono::milliseconds timeout);
    std::optional<WindowGeometry> geometry(WindowId window);

    // The top-level window that holds the input focus (toolkits focus a child of it); nullopt when the
    // focus is nowhere, on the root, or follows the pointer.
    std::optional<WindowId> focused_window();

    // The window's own contents, also where other windows cover it: while a probe is open, every
    // top-level window is redirected off-screen (X Composite extension, automatic mode), so windows of
    // tests running in parallel do not show up in each other's screenshots. Windows that existed before
    // the first probe opened may show stale pixels where they were covered until they repaint; open the
    // probe before starting the program. The window must be viewable and lie inside the screen.
    Expected<Image, ProbeError> capture(WindowId window);

    // WM_DELETE_WINDOW in a WM_PROTOCOLS client message, as a window manager sends it when the user
    // clicks the close button (ICCCM 4.2.8.1). A window that does not list WM_DELETE_WINDOW in its
    // WM_PROTOCOLS would be killed by a window manager instead; that is reported as an error.
    Expected<void, ProbeError> send_close_request(WindowId window);

    Expected<void, ProbeError> iconify(WindowId window, IconifyMode mode = IconifyMode::RequestOnly);

    // X protocol errors the probe's own requests caused since the last call ("BadWindow ..."). They are
    // recorded, never fatal: windows of the program under test may vanish at any moment.
    std::vector<std::string> take_errors();

  private:
    enum class MatchBy { Name, Class };
    std::vector<WindowId> find_windows(MatchBy by, std::string_view text, const WindowFilter& filter);
    std::optional<WindowId> wait_for(MatchBy by, std::string_view text, std::chrono::milliseconds timeout,
                                     const WindowFilter& filter, WindowState wanted);

    struct State;
    explicit X11Probe(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Writes IMAGE as a PNG file.
Expected<void, ProbeError> save_png(const Image& image, const std::filesystem::path& path);

// Pixels whose red, green and blue each lie within TOLERANCE of the given colour.
std::size_t count_pixels_near(const Image& image, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                              int tolerance);

// Where tests keep screenshots and other evidence: $ZELO_ARTIFACTS_DIR (made if missing), else nullopt.
std::optional<std::filesystem::path> artifacts_folder();

}  // namespace zelo::test
