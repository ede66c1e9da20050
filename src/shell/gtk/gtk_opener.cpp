// The URL opener: the desktop's default handler for the URL's scheme, through GIO.
#include <gtk/gtk.h>

#include "shell/gtk/gtk_shell_impl.hpp"

namespace zelo::gtk {

Expected<void, shell::ShellError> GtkShell::open_url_in_browser(const std::string& url) {
    // On the main thread: the launch context belongs to the display, which tells the handler's window where
    // to appear and lets it take the focus.
    return call([&]() -> Expected<void, shell::ShellError> {
        auto context = GObjectPtr<GdkAppLaunchContext>::adopt(
            gdk_display_get_app_launch_context(gdk_display_get_default()));
        GErrorPtr error;
        if (!g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(context.get()),
                                               error.out())) {
            return make_unexpected(shell::ShellError{error.message()});
        }
        return {};
    });
}

}  // namespace zelo::gtk
