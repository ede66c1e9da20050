// Must not compile: the program reaches the desktop only through the shell interface, never the backend's insides.
#include "shell/gtk/gtk_shell_impl.hpp"

int main() {
    return 0;
}
