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
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/identity_client.hpp"
#include "account/session.hpp"
#include "devstack/devstack.hpp"
#include "support/child_process.hpp"
#include "support/test_home.hpp"

namespace zelo::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Options {
    std::chrono::seconds settle{15};
    std::chrono::seconds window{60};
};

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Context switches so far of one thread: each one is the thread going to sleep or being put aside, so between
// two readings they count its wake-ups (at least).
std::optional<unsigned long> context_switches(const fs::path& task) {
    auto status = read_text(task / "status");
    if (!status) {
        return std::nullopt;
    }
    unsigned long total = 0;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.rfind(key, 0) == 0) {
                total += std::stoul(line.substr(std::string(key).size()));
            }
        }
    }
    return total;
}

struct ThreadKey {
    pid_t pid;
    std::string tid;
    bool operator<(const ThreadKey& other) const {
        return pid != other.pid ? pid < other.pid : tid < other.tid;
    }
};

struct ThreadReading {
    std::string process;
    std::string thread;
    unsigned long switches;
};

// zelo and every process below it (the web and network processes).
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            auto stat = read_text(entry.path() / "stat");
            if (!stat) {
                continue;
            }
            const auto after_name = stat->rfind(") ");
            std::istringstream fields(stat->substr(after_name + 2));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == tree[i]) {
                tree.push_back(static_cast<pid_t>(std::stoi(name)));
            }
        }
    }
    return tree;
}

std::map<ThreadKey, ThreadReading> read_threads(pid_t root) {
    std::map<ThreadKey, ThreadReading> readings;
    for (pid_t pid : process_tree(root)) {
        const fs::path process = "/proc/" + std::to_string(pid);
        auto cmdline = read_text(process / "cmdline");
        const std::string program =
            cmdline ? fs::path(cmdline->substr(0, cmdline->find('\0'))).filename().string() : "?";
        std::error_code error;
        for (const auto& task : fs::directory_iterator(process / "task", error)) {
            auto switches = context_switches(task.path());
            auto name = read_text(task.path() / "comm");
            if (switches && name) {
                readings[{pid, task.path().filename().string()}] = {program, trimmed(*name), *switches};
            }
        }
    }
    return readings;
}

account::Session sign_in_demo(const devstack::Devstack& stand_ins) {
    auto client = HttpClient::create({"ZeloBench/1"});
    if (!client) {
        throw std::runtime_error("no HTTP client");
    }
    const account::ServiceEndpoints endpoints{
        stand_ins.identity_origin(), stand_ins.identity_origin(), {}, {}, stand_ins.web_api_key()};
    const auto demo = devstack::demo_account();
    auto answer = account::call_identity_api(
        account::new_api_client(*client, endpoints), "accounts:signInWithPassword",
        {{"email", demo.email}, {"password", demo.password}, {"returnSecureToken", true}});
    if (!answer) {
        throw std::runtime_error("the stand-in refused the demo account");
    }
    return account::session_from_sign_in(*answer, demo.email);
}

void keep_session(const account::Session& session) {
    auto stored = test::run_command({"sh", "-c",
                                     "printf '%s' \"$0\" | secret-tool store --label=Zelo service 'Zelo for "
                                     "Windows' user session",
                                     account::write_stored_session(session)},
                                    test::current_environment(), 10s);
    if (!stored || stored->exit_code != 0) {
        throw std::runtime_error("secret-tool could not keep the session");
    }
}

void forget_session() {
    (void)test::run_command({"secret-tool", "clear", "service", "Zelo for Windows", "user", "session"},
                            test::current_environment(), 10s);
}

int run(const Options& options) {
    devstack::Devstack stand_ins(
        devstack::Ports{ZELO_BENCH_DASHBOARD_PORT, ZELO_BENCH_IDENTITY_PORT, ZELO_BENCH_FUNCTIONS_PORT,
                        ZELO_BENCH_DATABASE_PORT, ZELO_BENCH_GOOGLE_PORT, ZELO_BENCH_UPDATE_PORT},
        ZELO_BENCH_WEB_API_KEY);
    forget_session();
    keep_session(sign_in_demo(stand_ins));

    const test::TestHome home;
    auto program = test::ChildProcess::start({ZELO_BINARY}, home.environment());
    if (!program) {
        forget_session();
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
    const auto before = read_threads(program->pid());
    std::this_thread::sleep_for(options.window);
    const auto after = read_threads(program->pid());
    const auto queries = stand_ins.requests(devstack::kRunQuery).size() - queries_before;
    forget_session();

    const double minutes = static_cast<double>(options.window.count()) / 60.0;
    std::map<std::pair<std::string, std::string>, unsigned long> by_name;
    unsigned long zelo_total = 0;
    unsigned long all_total = 0;
    for (const auto& [key, reading] : after) {
        const auto earlier = before.find(key);
        const unsigned long woke =
            reading.switches - (earlier == before.end() ? 0 : earlier->second.switches);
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
        zelo::bench::forget_session();
        return 1;
    }
}
