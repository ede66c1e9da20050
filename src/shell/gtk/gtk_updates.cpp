// Installing an update and restarting the program.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace zelo::gtk {

Expected<void, shell::ShellError> GtkShell::install_update(const std::filesystem::path&, std::string_view) {
    return make_unexpected(shell::ShellError{"not built yet"});
}

void GtkShell::restart_app() {}

}  // namespace zelo::gtk
