#include "update/update_task.hpp"

#include "base/text.hpp"

namespace zelo::update {

std::string update_toast_body(std::string_view, std::string_view) {
    return {};
}

void run_update_cycle(shell::Shell&, const UpdateTaskSetup&) {}

void update_loop(shell::Shell&, const UpdateTaskSetup&) {}

}  // namespace zelo::update
