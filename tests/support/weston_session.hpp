// A Wayland desktop for one test: weston as a child process with a runtime folder and socket of its own,
// screenshots through the compositor's own screenshooter, the windows its scene graph holds, and pointer
// clicks. Used from the test's thread; owned by the test that starts it (moving hands it over).
//
// weston draws on the CPU, on one of two backends:
// - its X11 backend, as one window in the test desktop's X server, whose pointer and keyboard become the
//   compositor's seat: a desktop a user could work in, with clicks;
// - its headless backend, which needs no X server at all but offers clients no wl_seat, so nothing can be
//   clicked, and GTK prints "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed" on standard error
//   at start-up (three times in the program, once in its web process), which no desktop a user runs does.
// The clients see Wayland only: their environment has no DISPLAY (make_wayland_client).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "support/child_process.hpp"
#include "support/x11_probe.hpp"

namespace zelo::test {

struct WestonError {
    std::string message;
};

// A rectangle on the compositor's output, in output pixels; RIGHT and BOTTOM lie just outside.
struct OutputRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// A shown top-level window (an xdg_toplevel view), as the compositor's scene graph describes it.
struct ToplevelWindow {
    pid_t pid = 0;
    std::string title;
    OutputRect area;                   // the whole surface, client-side shadows included
    std::optional<OutputRect> opaque;  // the window itself without its shadows, when the client says so
};

enum class WestonBackend { X11Window, Headless };

class WestonSession {
  public:
    // Starts weston with one output of WIDTH x HEIGHT in the X server at $DISPLAY (smaller than its screen,
    // for click) and waits up to TIMEOUT
    // until it accepts clients. The screenshooter and the scene graph answer only with the compositor's debug
    // protocol on, so weston runs with --debug (it warns about that on its own standard error, kept in its
    // log).
    // (With WestonBackend::Headless the output is the size asked for and nothing needs an X server; click()
    // fails.)
    static Expected<WestonSession, WestonError> start(int width, int height,
                                                      std::chrono::milliseconds timeout,
                                                      WestonBackend backend = WestonBackend::X11Window);

    WestonSession(WestonSession&& other) noexcept;
    WestonSession& operator=(WestonSession&& other) noexcept;
    WestonSession(const WestonSession&) = delete;
    WestonSession& operator=(const WestonSession&) = delete;
    // Asks weston to end (TERM), then kills whatever of its process group is left.
    ~WestonSession();

    // The compositor's socket as an absolute path, what a client takes as WAYLAND_DISPLAY: with it the client
    // keeps its own XDG_RUNTIME_DIR.
    std::filesystem::path socket() const;

    // ENVIRONMENT made into a Wayland client's: WAYLAND_DISPLAY set, GDK_BACKEND=wayland and
    // XDG_SESSION_TYPE=wayland, and no DISPLAY, so that nothing can fall back to the X server.
    void make_wayland_client(Environment& environment) const;

    // The output as the compositor composed it, read by weston-screenshooter within TIMEOUT.
    Expected<Image, WestonError> screenshot(std::chrono::milliseconds timeout);

    // The top-level windows shown now, read from the compositor's scene graph (weston-debug) within TIMEOUT.
    // A hidden window has no view, so it is not listed.
    Expected<std::vector<ToplevelWindow>, WestonError> toplevel_windows(std::chrono::milliseconds timeout);

    // Moves the seat's pointer to (X, Y) on the output and clicks BUTTON (1 left, 3 right), as a user does:
    // through the X server, whose input weston passes on to the client under the pointer. The pointer comes
    // in from outside weston's window, past its bottom-right corner, which must lie on the X screen.
    Expected<void, WestonError> click(int x, int y, int button);

    bool is_running();
    pid_t pid() const;
    // What weston wrote to its standard output and error (its log goes there), for failure reports.
    std::string log_text() const;

  private:
    struct State;
    explicit WestonSession(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The top-level windows that the scene graph dump TEXT (weston-debug scene-graph, weston 10) lists.
std::vector<ToplevelWindow> parse_scene_graph(const std::string& text);

}  // namespace zelo::test
