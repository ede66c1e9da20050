// Where the account operations reach the service: the origins of the identity, token and function services,
// the dashboard origin and the web API key. One value per program, which setup fills in from the deployment
// and registers with the shell; tests register their own (a stand-in on loopback) before setup does. Any
// thread.
#pragma once

#include <string>

#include "shell/shell.hpp"

namespace zelo::account {

struct ServiceEndpoints {
    std::string identity_toolkit_origin;  // e.g. "https://identitytoolkit.example.com", no trailing "/"
    std::string secure_token_origin;
    std::string functions_origin;
    std::string dashboard_origin;
    std::string web_api_key;
};

// Registers the endpoints with the shell; when some are registered already (a test's), those stay.
void register_service_endpoints(shell::Shell& shell, ServiceEndpoints endpoints);

// The registered endpoints. Setup registers them before any task or page can ask; asking earlier is a
// programming error that stops the caller (the program on the main thread, the task elsewhere).
const ServiceEndpoints& service_endpoints(shell::Shell& shell);

}  // namespace zelo::account
