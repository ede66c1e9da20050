#include "account/endpoints.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "app/deployment.hpp"
#include "base/fatal.hpp"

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

void register_service_endpoints(shell::Shell& shell, ServiceEndpoints endpoints) {
    (void)shell.states().manage(std::make_shared<ServiceEndpoints>(std::move(endpoints)));
}

const ServiceEndpoints& service_endpoints(shell::Shell& shell) {
    auto registered = shell.states().find<ServiceEndpoints>();
    if (!registered) {
        constexpr const char* kMissing =
            "state not managed: zelo::account::ServiceEndpoints was used before setup registered it";
        // A programming error: on the main thread it ends the program; in a task it ends that task.
        if (shell.is_main_thread()) {
            stop_process(kMissing);
        }
        throw std::logic_error(kMissing);
    }
    // The registry never drops a value, so the reference stays valid for the life of the process.
    return *registered;
}

}  // namespace zelo::account
