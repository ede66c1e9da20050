/*
 * Stores the deployment's ServiceEndpoints with the shell and hands out read-only access to them.
 */
#include "account/endpoints.hpp"

#include <memory>
#include <utility>

#include "shell/managed_state.hpp"

namespace zelo::account {

// The value is wrapped here because manage takes a shared pointer, as the other registrations
// pass.
void register_service_endpoints(shell::Shell& shell, ServiceEndpoints endpoints) {
    (void)shell.states().manage(std::make_shared<ServiceEndpoints>(std::move(endpoints)));
}

const ServiceEndpoints& service_endpoints(shell::Shell& shell) {
    return shell::managed_state<ServiceEndpoints>(shell, "zelo::account::ServiceEndpoints");
}

}  // namespace zelo::account
