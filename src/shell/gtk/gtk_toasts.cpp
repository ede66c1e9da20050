// Toasts through the desktop's notification service.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace zelo::gtk {

Expected<void, shell::ShellError> GtkShell::show_toast(const shell::Toast&) {
    return make_unexpected(shell::ShellError{"toasts are not available"});
}

}  // namespace zelo::gtk
