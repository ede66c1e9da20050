// A later start of the program hands its arguments to this one: route a link among them, bring the main
// window forward. Main thread (called by the single-instance guard).
#pragma once

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace zelo::app {

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args,
                        const std::string& working_folder);

}  // namespace zelo::app
