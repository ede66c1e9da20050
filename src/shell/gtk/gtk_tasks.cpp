// Tasks: detached worker threads with names, whose escaping exceptions end only the task.
#include <pthread.h>

#include <exception>
#include <thread>

#include "base/diag.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace zelo::gtk {
namespace {

// Linux keeps 15 bytes of a thread's name (16 with the terminating zero).
constexpr std::size_t kThreadNameBytes = 15;

void run_task(const std::string& name, const std::function<void()>& body) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, kThreadNameBytes).c_str());
    try {
        body();
    } catch (const std::exception& failure) {
        diag_line("task " + name + " stopped: " + failure.what());
    } catch (...) {
        diag_line("task " + name + " stopped: unknown exception");
    }
}

}  // namespace

void GtkShell::spawn_task(std::string name, std::function<void()> body) {
    // Detached: the program ends with _Exit and never waits for its tasks.
    try {
        std::thread(run_task, name, std::move(body)).detach();
    } catch (const std::system_error& failure) {
        diag_line("task " + name + " not started: " + failure.what());
    }
}

}  // namespace zelo::gtk
