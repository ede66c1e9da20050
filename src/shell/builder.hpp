// Assembling the shell before its loop runs: services, the command handler, the setup hook, then the app.
// Main thread only, during start-up. The builder is owned by start-up; the app it builds owns the shell.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "shell/app_context.hpp"
#include "shell/command.hpp"
#include "shell/shell.hpp"

namespace zelo::shell {

// Runs in the first instance, on the main thread, when a later start hands over its arguments (program path
// first) and working folder. The later start is answered at once; the handler runs after the setup hook, in
// the order the later starts came.
using SecondInstanceHandler = std::function<void(Shell& shell, const std::vector<std::string>& args,
                                                 const std::string& working_folder)>;

// Runs once on the main thread when the loop starts, before any other event. An error stops the program.
using SetupHook = std::function<Expected<void, std::string>(Shell& shell)>;

struct ServiceRegistration {
    std::string name;
    SecondInstanceHandler
        on_second_instance;  // the single-instance guard's callback; empty for other services
};

// Names the shell keeps for itself; a service registered under one of them is a programming error.
bool is_reserved_service_name(const std::string& name);

class ShellApp {
  public:
    virtual ~ShellApp() = default;
    virtual Shell& shell() = 0;
    // Runs the setup hook, then the main loop until the program exits; ends the process with the exit code.
    [[noreturn]] virtual void run() = 0;
};

class ShellBuilder {
  public:
    virtual ~ShellBuilder() = default;
    virtual void add_service(ServiceRegistration service) = 0;
    virtual void set_command_handler(CommandHandler handler) = 0;
    virtual void set_setup_hook(SetupHook hook) = 0;
    // Starts the services in the order they were added. A later start of the program ends here: with exit
    // code 0 once its arguments are with the running instance (taken, or queued for one that does not
    // respond), with a failure code and a line on stderr when they could not be delivered. A start that
    // cannot set up the single-instance guard at all ends here too, with a failure code and the reason on
    // stderr.
    virtual Expected<std::unique_ptr<ShellApp>, ShellError> build(AppContext context) = 0;
};

}  // namespace zelo::shell
