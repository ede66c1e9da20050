// The Linux desktop backend: GTK 3 windows hosting WebKitGTK web views. Built and run on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/builder.hpp"

namespace zelo::gtk {

// The shell builder of this backend. `launch_args` is the process's argument list (program path first).
std::unique_ptr<shell::ShellBuilder> make_gtk_shell_builder(std::vector<std::string> launch_args);

}  // namespace zelo::gtk
