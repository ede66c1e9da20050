// Descriptions of web-view windows and the handlers a window's web view calls. Plain values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelo::shell {

using WindowId = std::uint64_t;

// A window as the program names it. The id tells a replaced window from its successor under the same label.
struct WindowRef {
    WindowId id = 0;
    std::string label;

    friend bool operator==(const WindowRef&, const WindowRef&) = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

// Where a window starts: one of the program's own pages (a path into the embedded page set) or any other URL.
struct WindowUrl {
    enum class Kind { AppPage, External };
    Kind kind = Kind::AppPage;
    std::string value;

    static WindowUrl app_page(std::string path) { return {Kind::AppPage, std::move(path)}; }
    static WindowUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

enum class NavigationDecision { Allow, Deny };

// Called on the main thread once for each navigation of the page itself, never for its frames: at the user's
// click or, for a scheme that never loads in a web view (mailto:, ...), before it starts; else once the
// response shows the load is the page's own, with the URL it ended at after redirects. Deny keeps the page.
using NavigationHandler = std::function<NavigationDecision(const std::string& url)>;
// Called on the main thread when a page's document title changes.
using TitleHandler = std::function<void(const WindowRef& window, const std::string& title)>;

// The requesting web view's browser environment, handed over with a page's request for a new window: a
// window built on it is the very window the page asked for (same session, `window.opener` set). Opaque to
// the program: only the backend makes and reads it. A request takes it over at most once; whatever no window
// took is let go with the request.
class OpenerEnvironment {
  public:
    virtual ~OpenerEnvironment() = default;
};

// A page's request for a new window (window.open, a link that targets a new window, a link clicked with
// Ctrl or Shift held), as the backend hands it to the requesting view's new-window handler.
struct NewWindowRequest {
    std::string url;
    std::optional<LogicalSize> size;  // the inner size the page asked for, if it asked
    std::optional<LogicalPosition> position;
    // Null when there is nothing to take over (a modified click): the window then starts on `url` itself.
    std::shared_ptr<OpenerEnvironment> opener;
};

// Called on the main thread. Answers with the window built for the request, or nothing to refuse it: then
// nothing opens inside the program and the page sees its new window closed at once.
using NewWindowHandler = std::function<std::optional<WindowRef>(const NewWindowRequest& request)>;

// A download a page of the window started, handed to the window's download handler on the main thread: once
// when it starts, then once when it ends (also when it fails).
struct DownloadEvent {
    enum class Kind { Started, Finished };
    Kind kind = Kind::Started;
    std::string url;
    // Started: where the engine proposes to save the file, which the handler may replace with an absolute
    // path; the proposal may be a bare file name (the one the server or the page suggested) or empty.
    // Finished: the path of the file, empty when the engine reports none.
    std::filesystem::path path;
    // Finished only: whether the whole file arrived. A transfer that ended short of the length its server
    // announced counts as failed, and its partial file is not left at `path`.
    bool success = false;
};

// Called on the main thread. For a started download, answers whether it may go on; an allowed download is
// saved at the event's path when that is absolute (never over an existing file: the download then fails),
// and is cancelled otherwise. The answer to a finished download is not read.
using DownloadHandler = std::function<bool(const WindowRef& window, DownloadEvent& event)>;

struct WindowDescription {
    std::string label;
    WindowUrl url;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalPosition> position;
    std::optional<std::string> user_agent;
    NavigationHandler on_navigation;
    TitleHandler on_title;
    // Without one, every new window a page asks for is refused.
    NewWindowHandler on_new_window;
    // Without one, every download the window's pages start is cancelled.
    DownloadHandler on_download;
    // The requesting view's environment when this window answers a page's request (then the engine loads
    // the requested page itself and `url` only names it); none for a window of the program's own. Only while
    // the new-window handler runs, and once; the program's own pages shown in such a window get no page
    // bridge, since the engine hands them the opener's page scripts.
    std::shared_ptr<OpenerEnvironment> opener;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

// One event of a window, handed to its event handlers on the main thread. A close request can be prevented.
class WindowEvent {
  public:
    explicit WindowEvent(WindowEventKind kind) : m_kind(kind) {}

    WindowEventKind kind() const { return m_kind; }
    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

  private:
    WindowEventKind m_kind;
    bool m_close_prevented = false;
};

using WindowEventHandler = std::function<void(const WindowRef& window, WindowEvent& event)>;

}  // namespace zelo::shell
