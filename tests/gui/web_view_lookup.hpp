// Finding the web view of an in-process window by the window's title, the way GTK lists top-level windows
// (in-process backend tests). GTK main thread only; the view stays owned by its window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace zelo::test {

// The web view that fills the top-level window titled TITLE, or null when no such window holds one.
inline WebKitWebView* find_web_view_by_title(std::string_view title) {
    WebKitWebView* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        const char* window_title = gtk_window_get_title(window);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (window_title != nullptr && title == window_title && child != nullptr &&
            WEBKIT_IS_WEB_VIEW(child)) {
            found = WEBKIT_WEB_VIEW(child);
        }
    }
    // The list is ours, the windows in it are not.
    g_list_free(toplevels);
    return found;
}

}  // namespace zelo::test
