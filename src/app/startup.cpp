/*
 * Assembles and starts the program: registers the services, the command handler and the setup hook
 * on the builder, builds the application context on a separate named thread, then builds the shell
 * from that context and runs its loop. Each failure on the way writes one line to standard error
 * and exits with 101.
 */
#include "app/startup.hpp"

#include <cstdlib>
#include <optional>

#include "app/commands.hpp"
#include "app/second_instance.hpp"
#include "app/setup.hpp"
#include "base/diag.hpp"
#include "base/fatal.hpp"
#include "base/named_thread.hpp"
#include "update/update_task.hpp"

namespace zelo::app {
namespace {

// Only "single-instance" has a handler; the other services register with none.
std::vector<shell::ServiceRegistration> services() {
    return {
        {"single-instance", on_second_instance},
        {"deep-link", nullptr},
        {"opener", nullptr},
        {"notification", nullptr},
        {"updater", nullptr},
    };
}

}  // namespace

void start_app(std::vector<std::string> launch_args, StartupParts parts) {
    auto builder = parts.make_builder(std::move(launch_args));
    for (auto& service : services()) {
        // A service whose name the shell reserves stops the process with 101.
        if (shell::is_reserved_service_name(service.name)) {
            stop_process("valid plugin");
        }
        builder->add_service(std::move(service));
    }
    builder->set_command_handler(dispatch_command);
    builder->set_setup_hook(setup_app);

    auto pages = parts.make_pages();
    std::optional<ContextResult> context;
    auto spawn = parts.spawn_thread ? parts.spawn_thread : run_on_named_thread;
    // context is captured by reference and read right after spawn returns, so spawn must have run
    // the body to its end by then.
    auto started = spawn(kStartupThreadName, kStartupThreadStack,
                         [&] { context = parts.build_context(std::move(pages), parts.icon); });
    if (!started) {
        stop_process("unable to create thread with 8MiB stack: " + started.error());
    }
    // Empty means the body never stored a result; a false result means building the context
    // failed.
    if (!context || !*context) {
        diag_line(kContextFailureLine);
        std::_Exit(kFailureExitCode);
    }

    auto app = builder->build(std::move(**context));
    if (!app) {
        stop_process("error while running Zelo: " + app.error().text());
    }
    // The registered clock is what update_loop later finds to replace the update task's sleep.
    if (parts.update_sleep) {
        (*app)->shell().states().manage(
            std::make_shared<update::UpdateClock>(update::UpdateClock{parts.update_sleep}));
    }
    (*app)->run();
}

int process_main(int argc, char** argv, StartupParts parts) {
    // The main thread is whichever thread calls this: the shell records it when it is built. On Linux the
    // thread keeps the process's name, so that tools that find the program by name keep working.
    std::vector<std::string> args(argv, argv + argc);
    start_app(std::move(args), std::move(parts));
    // Reached only when start_app comes back.
    return kFailureExitCode;
}

}  // namespace zelo::app
