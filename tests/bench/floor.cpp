// The engine floor for the start-up benchmark: the least a GTK 3 + WebKitGTK program does to show the sign-in
// page. One window titled "Zelo" of the main window's size, the page files loaded from the source tree, every
// engine setting left at its default. Single-threaded (the GTK main loop); it owns nothing beyond its window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// The main window's inner size in the program (src/app/main_window.cpp).
constexpr int kWidth = 1280;
constexpr int kHeight = 860;

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Zelo");
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ZELO_FLOOR_PAGE_URL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
