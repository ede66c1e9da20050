#include "account/endpoints.hpp"

#include <memory>

#include "app/deployment.hpp"

namespace zelo::account {

ServiceEndpoints deployment_endpoints() {
    namespace deployment = app::deployment;
    return ServiceEndpoints{
        std::string(deployment::kIdentityToolkitOrigin),
        std::string(deployment::kSecureTokenOrigin),
        std::string(deployment::kFunctionsOrigin),
        std::string(deployment::kDashboardOrigin),
        std::string(deployment::kWebApiKey),
    };
}

const ServiceEndpoints& service_endpoints(shell::Shell& shell) {
    auto& states = shell.states();
    if (auto registered = states.find<ServiceEndpoints>()) {
        return *registered;
    }
    // Two threads may get here at once: the registry keeps the first value and both read that one back.
    (void)states.manage(std::make_shared<ServiceEndpoints>(deployment_endpoints()));
    // The registry never drops a value, so the reference stays valid for the life of the process.
    return *states.find<ServiceEndpoints>();
}

}  // namespace zelo::account
