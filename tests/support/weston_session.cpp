#include "support/weston_session.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSocketName = "wayland-test";

// Whether something accepts connections on the Unix socket at PATH. weston makes the socket only once its
// backend, renderer and shell are up, and its loop answers from then on.
bool accepts_connections(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

Expected<Image, WestonError> read_png(const std::filesystem::path& path) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (pixbuf == nullptr) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return make_unexpected(WestonError{"cannot read " + path.string() + ": " + text});
    }
    Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.rgb.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
    for (int y = 0; y < image.height; ++y) {
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < image.width; ++x) {
            image.rgb.insert(image.rgb.end(), row + x * channels, row + x * channels + 3);
        }
    }
    g_object_unref(pixbuf);
    return image;
}

}  // namespace

struct WestonSession::State {
    // Declared first, so the folder outlives the process whose socket lies in it.
    TempFolder folder;
    std::optional<ChildProcess> weston;
    int screenshots = 0;
    unsigned long x11_window = 0;  // the output's window in the X server
    int width = 0;
    int height = 0;

    std::filesystem::path runtime() const { return folder.path() / "runtime"; }

    ~State() {
        // weston removes its socket and lock file on TERM; the group kill that follows ends its clients.
        if (weston && weston->send_signal(SIGTERM)) {
            weston->wait_for_exit(5s);
        }
    }
};

WestonSession::WestonSession(std::unique_ptr<State> state) : m_state(std::move(state)) {}
WestonSession::WestonSession(WestonSession&& other) noexcept = default;
WestonSession& WestonSession::operator=(WestonSession&& other) noexcept = default;
WestonSession::~WestonSession() = default;

Expected<WestonSession, WestonError> WestonSession::start(int width, int height,
                                                          std::chrono::milliseconds timeout,
                                                          WestonBackend backend) {
    const bool headless = backend == WestonBackend::Headless;
    auto state = std::make_unique<State>();
    state->width = width;
    state->height = height;
    // The XDG rules, which weston checks: the runtime folder is its user's alone.
    if (::mkdir(state->runtime().c_str(), 0700) != 0) {
        return make_unexpected(
            WestonError{"cannot make " + state->runtime().string() + ": " + std::strerror(errno)});
    }
    auto environment = current_environment();
    if (!headless && std::getenv("DISPLAY") == nullptr) {
        return make_unexpected(
            WestonError{"weston's X11 backend needs the test desktop's X server; DISPLAY is not set"});
    }
    // Nothing of a Wayland session the test may run in steers the compositor, and no weston.ini.
    unset_environment_variable(environment, "WAYLAND_DISPLAY");
    unset_environment_variable(environment, "WAYLAND_SOCKET");
    set_environment_variable(environment, "XDG_RUNTIME_DIR", state->runtime().string());
    // --idle-time=0: the screen never blanks, whatever a slow test takes. --use-pixman: no GL here.
    std::vector<std::string> command{"weston",
                                     headless ? "--backend=headless-backend.so" : "--backend=x11-backend.so",
                                     std::string("--socket=") + kSocketName,
                                     "--width=" + std::to_string(width),
                                     "--height=" + std::to_string(height),
                                     "--use-pixman",
                                     "--idle-time=0",
                                     "--no-config",
                                     "--debug"};
    if (!headless) {
        command.emplace_back("--output-count=1");
    }
    auto weston = ChildProcess::start(command, environment, state->folder.path());
    if (!weston) {
        return make_unexpected(WestonError{"cannot start weston: " + weston.error().message});
    }
    state->weston.emplace(std::move(*weston));
    const auto socket = state->runtime() / kSocketName;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!accepts_connections(socket)) {
        if (!state->weston->is_running()) {
            return make_unexpected(WestonError{"weston ended at start:\n" + state->weston->stderr_text()});
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_unexpected(WestonError{"weston accepted no client on " + socket.string() +
                                               " within " + std::to_string(timeout.count()) + " ms:\n" +
                                               state->weston->stderr_text()});
        }
        std::this_thread::sleep_for(50ms);
    }
    if (headless) {
        return WestonSession(std::move(state));
    }
    // "x11 output 1600x1000, window id 6291461": written before the output is enabled, long before the
    // socket.
    const auto log = state->weston->stderr_text();
    const auto at = log.find("window id ");
    if (at == std::string::npos) {
        return make_unexpected(WestonError{"weston named no X window for its output:\n" + log});
    }
    state->x11_window = std::stoul(log.substr(at + std::strlen("window id ")));
    return WestonSession(std::move(state));
}

std::filesystem::path WestonSession::socket() const {
    return m_state->runtime() / kSocketName;
}

void WestonSession::make_wayland_client(Environment& environment) const {
    unset_environment_variable(environment, "DISPLAY");
    set_environment_variable(environment, "WAYLAND_DISPLAY", socket().string());
    set_environment_variable(environment, "GDK_BACKEND", "wayland");
    set_environment_variable(environment, "XDG_SESSION_TYPE", "wayland");
}

Expected<Image, WestonError> WestonSession::screenshot(std::chrono::milliseconds timeout) {
    // weston-screenshooter writes "wayland-screenshot-<local time to the second>.png" into its working
    // folder, so each shot gets a folder of its own: two in one second would share a name.
    const auto folder = m_state->folder.path() / ("shot-" + std::to_string(++m_state->screenshots));
    std::filesystem::create_directory(folder);
    auto environment = current_environment();
    make_wayland_client(environment);
    auto shooter = ChildProcess::start({"weston-screenshooter"}, environment, folder);
    if (!shooter) {
        return make_unexpected(WestonError{"cannot start weston-screenshooter: " + shooter.error().message});
    }
    const auto status = shooter->wait_for_exit(timeout);
    if (status != 0) {
        return make_unexpected(
            WestonError{"weston-screenshooter " +
                        (status ? "ended with " + std::to_string(*status) : std::string("hung")) + ": " +
                        shooter->stderr_text()});
    }
    std::vector<std::filesystem::path> pngs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".png") {
            pngs.push_back(entry.path());
        }
    }
    if (pngs.size() != 1) {
        return make_unexpected(WestonError{"weston-screenshooter left " + std::to_string(pngs.size()) +
                                           " PNG files in " + folder.string()});
    }
    auto image = read_png(pngs.front());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return image;
}

Expected<std::vector<ToplevelWindow>, WestonError> WestonSession::toplevel_windows(
    std::chrono::milliseconds timeout) {
    auto environment = current_environment();
    make_wayland_client(environment);
    auto dump = run_command({"weston-debug", "scene-graph"}, environment, timeout);
    if (!dump) {
        return make_unexpected(WestonError{"cannot run weston-debug: " + dump.error().message});
    }
    if (dump->exit_code != 0) {
        return make_unexpected(WestonError{"weston-debug scene-graph failed: " + dump->stderr_text});
    }
    return parse_scene_graph(dump->stdout_text);
}

Expected<void, WestonError> WestonSession::click(int x, int y, int button) {
    // The pointer enters weston's window from outside, past its bottom-right corner: weston's X11 backend
    // takes the seat's pointer position from the enter event and its motions, and a pointer that was inside
    // the window from the start, or only warped within it, is not seen there. No --sync: xdotool waits for a
    // motion event that never comes when the pointer is there already.
    if (m_state->x11_window == 0) {
        return make_unexpected(WestonError{"a headless compositor has no seat to click with"});
    }
    const auto window = std::to_string(m_state->x11_window);
    auto result =
        run_command({"xdotool", "mousemove", "--window", window, std::to_string(m_state->width + 10),
                     std::to_string(m_state->height + 10), "sleep", "0.1", "mousemove", "--window", window,
                     std::to_string(x), std::to_string(y), "sleep", "0.2", "click", std::to_string(button)},
                    current_environment(), 10s);
    if (!result || result->exit_code != 0) {
        return make_unexpected(
            WestonError{"xdotool failed: " + (result ? result->stderr_text : result.error().message)});
    }
    return {};
}

bool WestonSession::is_running() {
    return m_state->weston->is_running();
}

pid_t WestonSession::pid() const {
    return m_state->weston->pid();
}

std::string WestonSession::log_text() const {
    return m_state->weston->stdout_text() + m_state->weston->stderr_text();
}

std::vector<ToplevelWindow> parse_scene_graph(const std::string& text) {
    // A view's heading, then its details indented under it:
    //   View 0 (role xdg_toplevel, PID 14097, surface ID 23, top-level window 'Zelo' of zelo,
    //   0x557dd34a9ec0):
    //           position: (19, 47) -> (1351, 996)
    //           [opaque: (45, 70) -> (1325, 967)]
    std::vector<ToplevelWindow> windows;
    ToplevelWindow* current = nullptr;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) {
            continue;
        }
        const std::string_view content = std::string_view(line).substr(start);
        if (content.rfind("View ", 0) == 0 || content.rfind("Layer ", 0) == 0 ||
            content.rfind("Output ", 0) == 0) {
            current = nullptr;
            constexpr std::string_view kRole = "(role xdg_toplevel, PID ";
            constexpr std::string_view kTitle = "top-level window '";
            const auto role = content.find(kRole);
            const auto title = content.find(kTitle);
            if (role == std::string_view::npos || title == std::string_view::npos) {
                continue;
            }
            ToplevelWindow window;
            window.pid =
                static_cast<pid_t>(std::atoi(std::string(content.substr(role + kRole.size())).c_str()));
            // The title may hold "' of " itself; the app id after the last one does not.
            const auto end = content.rfind("' of ");
            if (end != std::string_view::npos && end >= title + kTitle.size()) {
                window.title =
                    std::string(content.substr(title + kTitle.size(), end - title - kTitle.size()));
            }
            windows.push_back(std::move(window));
            current = &windows.back();
            continue;
        }
        if (current == nullptr) {
            continue;
        }
        OutputRect rect;
        const std::string details(content);
        if (std::sscanf(details.c_str(), "position: (%d, %d) -> (%d, %d)", &rect.left, &rect.top, &rect.right,
                        &rect.bottom) == 4) {
            current->area = rect;
        } else if (std::sscanf(details.c_str(), "[opaque: (%d, %d) -> (%d, %d)]", &rect.left, &rect.top,
                               &rect.right, &rect.bottom) == 4) {
            current->opaque = rect;
        }
    }
    return windows;
}

}  // namespace zelo::test
