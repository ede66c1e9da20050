// Building and running the GTK backend: services in order, the display, the shell, then the main loop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/diag.hpp"
#include "base/fatal.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/single_instance.hpp"

namespace zelo::gtk {
namespace {

std::string working_folder() {
    std::string folder(4096, '\0');
    if (::getcwd(folder.data(), folder.size()) == nullptr) {
        return {};
    }
    folder.resize(std::char_traits<char>::length(folder.c_str()));
    return folder;
}

// The token a desktop hands a program it starts so that the window it raises may take the focus; a later
// start passes its own to the running instance, which raises the window in its name.
std::string activation_token() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
            return value;
        }
    }
    return {};
}

// A later start ends here: 0 when the running instance has its arguments or will read them once it runs
// again, kFailureExitCode when they were lost.
[[noreturn]] void end_later_start(Delivery delivery) {
    int code = 0;
    switch (delivery) {
        case Delivery::Answered:
            break;
        case Delivery::Unanswered:
            diag_line(
                "another instance is running but not responding; it will act on this start when it "
                "responds");
            break;
        case Delivery::NotDelivered:
            diag_line(
                "another instance is running but could not be reached; this start's arguments were lost");
            code = kFailureExitCode;
            break;
    }
    std::fflush(nullptr);
    std::_Exit(code);
}

// Handovers of later starts, kept in the order they came until the program is ready to act on them, then
// passed on as they come. Any thread: the accepting thread pushes, the main thread starts the delivery.
class HandoverQueue {
  public:
    void push(Handover handover) {
        std::lock_guard lock(m_mutex);
        if (m_deliver) {
            m_deliver(std::move(handover));
        } else {
            m_waiting.push_back(std::move(handover));
        }
    }

    // Passes on what waits, then everything that comes later. Under the lock, so that none overtakes another.
    void deliver_to(std::function<void(Handover)> deliver) {
        std::lock_guard lock(m_mutex);
        for (auto& handover : m_waiting) {
            deliver(std::move(handover));
        }
        m_waiting.clear();
        m_deliver = std::move(deliver);
    }

  private:
    std::mutex m_mutex;
    std::vector<Handover> m_waiting;
    std::function<void(Handover)> m_deliver;
};

class GtkShellApp final : public shell::ShellApp {
  public:
    GtkShellApp(std::unique_ptr<GtkShell> shell, std::unique_ptr<SingleInstanceGuard> guard,
                std::shared_ptr<HandoverQueue> handovers, shell::SecondInstanceHandler on_second_instance,
                shell::SetupHook setup)
        : m_shell(std::move(shell)),
          m_guard(std::move(guard)),
          m_handovers(std::move(handovers)),
          m_on_second_instance(std::move(on_second_instance)),
          m_setup(std::move(setup)) {}

    shell::Shell& shell() override { return *m_shell; }

    [[noreturn]] void run() override {
        m_shell->post([this] {
            if (m_setup) {
                if (auto done = m_setup(*m_shell); !done) {
                    stop_process("Failed to setup app: " + done.error());
                }
            }
            // Later starts were answered as they came; what they ask for is done now that setup has run, so
            // that their links find the program listening.
            act_on_later_starts();
        });
        gtk_main();
        if (m_shell->restart_requested()) {
            restart();
        }
        if (m_guard) {
            m_guard->release();
        }
        std::fflush(nullptr);
        // Worker threads may still be running; leave without running static destructors under them.
        std::_Exit(m_shell->exit_code());
    }

  private:
    // The main loop has ended for a restart: the program starts again in this process. The guard goes first
    // (socket and lock), so that the new start becomes the single instance rather than handing over to this
    // one.
    [[noreturn]] void restart() {
        m_guard.reset();
        std::fflush(nullptr);
        const auto& program = m_shell->executable_at_start();
        const auto failure = program ? restart_in_place(*program) : program.error().text();
        diag_line("restart failed: " + failure);
        std::fflush(nullptr);
        std::_Exit(1);
    }

    // Main thread, inside the setup step: what waits is posted behind it, in order.
    void act_on_later_starts() {
        if (!m_handovers) {
            return;
        }
        GtkShell* target = m_shell.get();
        m_handovers->deliver_to([target, handler = m_on_second_instance](Handover handover) {
            target->post([target, handler, handover = std::move(handover)] {
                target->set_activation_token(handover.activation_token);
                handler(*target, handover.args, handover.working_folder);
            });
        });
    }

    std::unique_ptr<GtkShell> m_shell;
    std::unique_ptr<SingleInstanceGuard> m_guard;
    std::shared_ptr<HandoverQueue> m_handovers;
    shell::SecondInstanceHandler m_on_second_instance;
    shell::SetupHook m_setup;
};

class GtkShellBuilder final : public shell::ShellBuilder {
  public:
    explicit GtkShellBuilder(std::vector<std::string> launch_args) : m_launch_args(std::move(launch_args)) {}

    void add_service(shell::ServiceRegistration service) override {
        m_services.push_back(std::move(service));
    }
    void set_command_handler(shell::CommandHandler handler) override {
        m_command_handler = std::move(handler);
    }
    void set_setup_hook(shell::SetupHook hook) override { m_setup = std::move(hook); }

    Expected<std::unique_ptr<shell::ShellApp>, shell::ShellError> build(shell::AppContext context) override {
        std::unique_ptr<SingleInstanceGuard> guard;
        std::shared_ptr<HandoverQueue> handovers;
        shell::SecondInstanceHandler on_second_instance;
        for (auto& service : m_services) {
            if (service.name != "single-instance") {
                continue;  // the other services start with the shell below
            }
            // Before the display is opened: a later start leaves without creating anything.
            auto claimed = claim_single_instance(
                context.config.identifier, Handover{m_launch_args, working_folder(), activation_token()});
            if (!claimed) {
                // Unguarded, this start could become a second full instance beside a running one.
                stop_process("cannot start: no folder can hold the single-instance lock (" + claimed.error() +
                             ")");
            } else if (std::holds_alternative<AnotherInstanceRuns>(*claimed)) {
                end_later_start(std::get<AnotherInstanceRuns>(*claimed).delivery);
            } else {
                guard = std::move(std::get<std::unique_ptr<SingleInstanceGuard>>(*claimed));
                on_second_instance = service.on_second_instance;
                if (on_second_instance) {
                    // Answered from now on, however long the display and setup take: a later start waits
                    // only a few seconds for its answer.
                    handovers = std::make_shared<HandoverQueue>();
                    guard->start_accepting(
                        [handovers](Handover handover) { handovers->push(std::move(handover)); });
                }
            }
        }

        g_set_prgname("zelo");
        g_set_application_name(context.config.product_name.c_str());
        if (!gtk_init_check(nullptr, nullptr)) {
            return make_unexpected(shell::ShellError{"cannot open the display"});
        }
        auto gtk_shell = std::make_unique<GtkShell>(std::move(context), std::move(m_command_handler));
        gtk_shell->set_launch_arguments(m_launch_args);
        return std::make_unique<GtkShellApp>(std::move(gtk_shell), std::move(guard), std::move(handovers),
                                             std::move(on_second_instance), std::move(m_setup));
    }

  private:
    std::vector<std::string> m_launch_args;
    std::vector<shell::ServiceRegistration> m_services;
    shell::CommandHandler m_command_handler;
    shell::SetupHook m_setup;
};

}  // namespace

std::unique_ptr<shell::ShellBuilder> make_gtk_shell_builder(std::vector<std::string> launch_args) {
    return std::make_unique<GtkShellBuilder>(std::move(launch_args));
}

}  // namespace zelo::gtk
