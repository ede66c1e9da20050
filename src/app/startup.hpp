// The process entry: services, the application context on a start-up thread, then the shell's loop.
// Main thread only.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/startup.hpp is private to the app layer"
#endif

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "base/expected.hpp"
#include "shell/builder.hpp"

namespace zelo::app {

inline constexpr std::size_t kStartupThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kStartupThreadName = "zelo-context";
// The one line written when the context cannot be built.
inline constexpr std::string_view kContextFailureLine =
    "the generated application context failed during creation";

// What start-up is built from: the platform's pieces, replaceable so that tests can make each step fail.
struct StartupParts {
    std::function<std::unique_ptr<shell::ShellBuilder>(std::vector<std::string> launch_args)> make_builder;
    std::function<shell::EmbeddedPages()> make_pages;
    IconSource icon;
    // The start-up thread's body; context_thread_main unless a test replaces it.
    std::function<ContextResult(shell::EmbeddedPages, const IconSource&)> build_context = context_thread_main;
    std::function<Expected<void, std::string>(std::string_view name, std::size_t stack,
                                              std::function<void()> body)>
        spawn_thread;
    // How the update task waits; unset, it sleeps for real. Only test builds of the program set it.
    std::function<bool(std::chrono::seconds)> update_sleep;
};

// Runs the program; returns only for a failure whose message is already on standard error (exit code 101).
int process_main(int argc, char** argv, StartupParts parts);

// Assembles and runs the shell. Does not return while the program runs; a failure stops the process with 101.
void start_app(std::vector<std::string> launch_args, StartupParts parts);

}  // namespace zelo::app
