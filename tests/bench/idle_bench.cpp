// Idle benchmark: how often the signed-in program wakes while nobody uses it. Starts zelo with the demo
// account's session against the service stand-ins (in this process, on the deployment's ports), lets it
// settle on the dashboard, then counts the context switches of every thread of zelo and of its web processes
// over a minute. A stand-alone program run inside the test desktop (tools/bench.sh); it prints figures and
// judges nothing.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_memory.hpp"
#include "bench/signed_in_stand_ins.hpp"
#include "devstack/devstack.hpp"
#include "support/child_process.hpp"
#include "support/test_home.hpp"

namespace zelo::bench {
namespace {

using namespace std::chrono_literals;

struct Options {
    std::chrono::seconds settle{15};
    std::chrono::seconds window{60};
};

int run(const Options& options) {
    SignedInStandIns signed_in_stand_ins;
    auto& stand_ins = signed_in_stand_ins.stand_ins();

    const test::TestHome home;
    auto program = test::ChildProcess::start({ZELO_BINARY}, home.environment());
    if (!program) {
        std::fprintf(stderr, "zelo did not start: %s\n", program.error().message.c_str());
        return 1;
    }
    // Signed in and settled: the dashboard has taken its sign-on token and the first passes have run.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (stand_ins.exchanges().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    const bool signed_in = !stand_ins.exchanges().empty();
    std::this_thread::sleep_for(options.settle);

    const auto queries_before = stand_ins.requests(devstack::kRunQuery).size();
    const auto before = read_threads(program_processes(program->pid(), {}));
    std::this_thread::sleep_for(options.window);
    const auto after = read_threads(program_processes(program->pid(), {}));
    const auto queries = stand_ins.requests(devstack::kRunQuery).size() - queries_before;

    const double minutes = static_cast<double>(options.window.count()) / 60.0;
    std::map<std::pair<std::string, std::string>, unsigned long> by_name;
    unsigned long zelo_total = 0;
    unsigned long all_total = 0;
    for (const auto& [key, woke] : switches_between(before, after)) {
        const auto& reading = after.at(key);
        by_name[{reading.process, reading.thread}] += woke;
        all_total += woke;
        zelo_total += key.pid == program->pid() ? woke : 0;
    }
    std::printf(
        "Zelo idle benchmark: %s, %lld s to settle, then %lld s counted\n",
        signed_in ? "signed in on the stand-in dashboard" : "NOT signed in (the dashboard never opened)",
        static_cast<long long>(options.settle.count()), static_cast<long long>(options.window.count()));
    std::printf("  notification queries in that time: %zu\n", queries);
    std::printf("  wake-ups per minute, by thread (context switches):\n");
    std::vector<std::pair<unsigned long, std::pair<std::string, std::string>>> sorted;
    for (const auto& [name, woke] : by_name) {
        sorted.push_back({woke, name});
    }
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [woke, name] : sorted) {
        if (woke > 0) {
            std::printf("    %9.1f  %-20s %s\n", static_cast<double>(woke) / minutes, name.first.c_str(),
                        name.second.c_str());
        }
    }
    std::printf("  zelo itself: %.1f per minute; with its web processes: %.1f per minute\n",
                static_cast<double>(zelo_total) / minutes, static_cast<double>(all_total) / minutes);
    return 0;
}

}  // namespace
}  // namespace zelo::bench

int main(int argc, char** argv) {
    zelo::bench::Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const auto value = std::chrono::seconds(std::atoi(argv[i + 1]));
        if (arg == "--seconds") {
            options.window = value;
        } else if (arg == "--settle-seconds") {
            options.settle = value;
        } else {
            std::fprintf(stderr, "usage: zelo_idle_bench [--seconds N] [--settle-seconds N]\n");
            return 2;
        }
    }
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "no DISPLAY: run this inside tests/gui/session.sh (tools/bench.sh does)\n");
        return 2;
    }
    try {
        return zelo::bench::run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelo_idle_bench: %s\n", error.what());
        zelo::bench::forget_stored_session();
        return 1;
    }
}
