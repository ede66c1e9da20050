// Must not compile: no GTK type is visible above the desktop backend.
#include "app/main_window.hpp"
#include <gtk/gtk.h>

int main() {
    return 0;
}
