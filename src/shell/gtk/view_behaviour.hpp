// What every web view of the program has besides its page: the browser keys (reload, back and forward, zoom),
// the page's background before the page paints, and the program's own page in place of a page that failed to
// load. Main thread only; the handlers stay
// connected for the life of the widgets.
#pragma once

#ifndef ZELO_BUILDING_SHELL_GTK
#error "shell/gtk internals are private to zelo_shell_gtk"
#endif

#include <webkit2/webkit2.h>

namespace zelo::gtk {

// New settings for a web view, with the GPU acceleration this machine calls for. Every view takes them, so
// the views sharing a web process never differ in how they draw.
WebKitSettings* new_view_settings();

// F5 and Ctrl+R reload, Alt+Left and Alt+Right go back and forward, Ctrl + / Ctrl - / Ctrl 0 zoom; taken at
// WINDOW before the page sees them, for VIEW.
void add_view_keys(GtkWidget* window, WebKitWebView* view);

// WINDOW and VIEW show the sign-in page's background (its light or dark cream, as the page will choose) until
// the page paints, instead of the toolkit's grey.
void use_page_background(GtkWidget* window, WebKitWebView* view);

// A failed load of VIEW's page shows the load error page under the failed URL.
void show_error_page_on_failed_loads(WebKitWebView* view);

}  // namespace zelo::gtk
