// Must not compile: no GTK type is visible above the desktop backend. Checked once per layer, with that layer's
// include path.
#include <gtk/gtk.h>

int main() {
    return 0;
}
