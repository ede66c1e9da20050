// Downloads the engine starts in the web views: each goes to the download handler of the window whose view
// started it, which chooses where the file is saved, and hears from the same handler how it ended.
#include <fcntl.h>

#include <system_error>
#include <utility>

#include "base/unique_fd.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace zelo::gtk {

// One download from the engine's start to its end: whom it reports to and what it has seen so far. Main
// thread only; owned by the shell's table of downloads, which drops it when the engine is done with it.
struct ActiveDownload {
    ActiveDownload(GtkShell& owner, WebKitDownload* engine_download)
        : shell(&owner), download(GObjectPtr<WebKitDownload>::retain(engine_download)) {}
    ~ActiveDownload() { g_signal_handlers_disconnect_by_data(download.get(), this); }
    ActiveDownload(const ActiveDownload&) = delete;
    ActiveDownload& operator=(const ActiveDownload&) = delete;

    GtkShell* shell;
    GObjectPtr<WebKitDownload> download;
    // Copied when the download starts, so that it still reports after its window is gone. No handler: the
    // download is refused.
    shell::WindowRef window;
    shell::DownloadHandler handler;
    std::string url;
    std::filesystem::path destination;  // empty until the handler has chosen one
    bool cancelled = false;             // by us: nothing more is reported
    bool failed = false;
    // Whether the destination was made for this download (empty, by us), and whether the engine has begun
    // writing beside it: only then are the files there ours to remove.
    bool reserved = false;
    bool created_destination = false;
};

namespace {

ActiveDownload& state_of(gpointer data) {
    return *static_cast<ActiveDownload*>(data);
}

void cancel(ActiveDownload& state) {
    state.cancelled = true;
    webkit_download_cancel(state.download.get());
}

// Stops it before it has a destination; its end is still reported, as a failure.
void fail(ActiveDownload& state) {
    state.failed = true;
    webkit_download_cancel(state.download.get());
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
    auto& state = state_of(data);
    // TRUE in every case: the engine's own choice (a file in the Downloads folder) is never made for us.
    if (state.cancelled) {
        return TRUE;
    }
    shell::DownloadEvent event;
    event.kind = shell::DownloadEvent::Kind::Started;
    event.url = state.url;
    event.path = suggested_filename != nullptr ? suggested_filename : "";
    // The handler may close windows or start others; the state stays put, it lives in the shell's table.
    if (!state.handler(state.window, event) || !event.path.is_absolute()) {
        cancel(state);
        return TRUE;
    }
    state.destination = event.path;
    GCharPtr uri(g_filename_to_uri(state.destination.c_str(), nullptr, nullptr));
    if (uri.get() == nullptr) {
        fail(state);
        return TRUE;
    }
    // The name is taken here, as an empty file made only where nothing is (a link included), so that a
    // download choosing its name at the same moment sees it taken; the engine then writes over this file
    // alone. (Refused an overwrite, the engine would delete whatever is at the path.)
    const UniqueFd reserved(::open(state.destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (reserved.get() < 0) {
        fail(state);
        return TRUE;
    }
    state.reserved = true;
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

// What the engine leaves while the transfer runs: the file under its final name, and the data beside it.
void remove_partial_files(const ActiveDownload& state) {
    std::error_code ignored;
    if (state.reserved) {
        std::filesystem::remove(state.destination, ignored);
    }
    if (state.created_destination) {
        std::filesystem::remove(state.destination.string() + ".wkdownload", ignored);
    }
}

void on_created_destination(WebKitDownload*, gchar*, gpointer data) {
    state_of(data).created_destination = true;
}

// `finished` follows, and reports it; the handler tells the user, so nothing is written here.
void on_failed(WebKitDownload*, GError*, gpointer data) {
    state_of(data).failed = true;
}

// Whether the body came with a content coding (gzip, ...): its announced length then counts the coded bytes,
// while the engine counts what it decoded.
bool is_content_coded(WebKitURIResponse* response) {
    auto* headers = webkit_uri_response_get_http_headers(response);
    const char* coding =
        headers != nullptr ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
    return coding != nullptr && g_ascii_strcasecmp(coding, "identity") != 0;
}

// A transfer the server cut short still ends in `finished`, without `failed`: only the length tells.
bool arrived_whole(WebKitDownload* download) {
    auto* response = webkit_download_get_response(download);
    if (response == nullptr || is_content_coded(response)) {
        return true;
    }
    const guint64 announced = webkit_uri_response_get_content_length(response);
    const guint64 received = webkit_download_get_received_data_length(download);
    return announced == 0 || received == announced;
}

void on_finished(WebKitDownload* download, gpointer data) {
    auto& state = state_of(data);
    if (!state.cancelled) {
        shell::DownloadEvent event;
        event.kind = shell::DownloadEvent::Kind::Finished;
        event.url = state.url;
        event.path = state.destination;
        event.success = !state.failed && arrived_whole(download);
        if (!event.success) {
            // What arrived is not the file; under its final name it would pass for it.
            remove_partial_files(state);
        }
        (void)state.handler(state.window, event);
    }
    state.shell->forget_download(download);
}

}  // namespace

void GtkShell::connect_downloads() {
    g_signal_connect(m_web_context.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                         static_cast<GtkShell*>(data)->on_download_started(download);
                     }),
                     this);
}

void GtkShell::on_download_started(WebKitDownload* download) {
    auto state = std::make_shared<ActiveDownload>(*this, download);
    auto* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    state->url = uri != nullptr ? uri : "";
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (const auto& [id, window] : m_windows) {
        if (view != nullptr && window->view == view) {
            state->window = window->ref;
            state->handler = window->description.on_download;
            break;
        }
    }
    // Connected even for a refused download: until the cancel takes effect, the engine still asks where to
    // save it, and its default answer would write a file.
    gpointer data = state.get();
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
    g_signal_connect(download, "created-destination", G_CALLBACK(on_created_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), data);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), data);
    m_downloads.emplace(download, state);
    if (!state->handler) {
        cancel(*state);
    }
}

void GtkShell::forget_download(WebKitDownload* download) {
    // Called last by the state's own `finished` handler, which touches nothing after it; the engine holds the
    // download through the signal, so dropping our reference here is safe.
    auto found = m_downloads.find(download);
    if (found != m_downloads.end()) {
        m_downloads.erase(found);
    }
}

}  // namespace zelo::gtk
