// A later start of the program hands its arguments to this one: route a link among them, bring the main
// window forward. Main thread (called by the single-instance guard).
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/second_instance.hpp is private to the app layer"
#endif

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace zelo::app {

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args,
                        const std::string& working_folder);

}  // namespace zelo::app
