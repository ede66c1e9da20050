/*
 * Passes a later start's arguments to the shell, then brings the main window forward.
 */
#include "app/second_instance.hpp"

#include "app/main_window.hpp"

namespace zelo::app {

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string&) {
    shell.accept_launch_arguments(args);
    show_main_window(shell);
}

}  // namespace zelo::app
