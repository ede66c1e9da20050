// Start-up benchmark, side by side: the engine floor F (zelo_floor), Zelo Z and chromium --app C on the same
// sign-in page, in interleaved rounds with a warm and with an empty shader cache; then the idle UI process
// of F and Z, and Zelo's signed-in start to the stand-in dashboard. A stand-alone single-threaded program
// run inside the test desktop (tests/gui/session.sh, by tools/bench.sh); it prints figures and judges
// nothing.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "bench/process_memory.hpp"
#include "bench/side_by_side_table.hpp"
#include "bench/signed_in_stand_ins.hpp"
#include "bench/start_runner.hpp"
#include "support/test_home.hpp"

namespace zelo::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TestHome;

// The main window's inner size in the program (src/app/main_window.cpp), given to the floor and chromium.
constexpr std::string_view kWindowSize = "1280,860";

// Which cache folder each start sees. An empty one makes every start a first launch: Mesa then compiles
// the compositor's shaders again (about 0.9 s of software rendering on this machine), which a user pays once.
// Homes and profiles are fresh either way, so every start shows the sign-in page.
enum class CacheMode {
    Warm,   // one cache per program for all its starts, filled by a first launch that is not reported
    Empty,  // an empty cache for every start
};

struct Options {
    std::string zelo = ZELO_BINARY;
    std::string chromium = "/usr/bin/chromium";
    bool with_chromium = true;
    int rounds = 5;
    std::chrono::seconds idle = 60s;
    StartTiming timing;
};

// Chromium keeps its GPU program and shader caches in the profile, not in XDG_CACHE_HOME: a warm start gets
// a fresh profile whose cache folders are links into one kept folder.
constexpr std::array<std::string_view, 4> kChromiumGpuCaches{"GrShaderCache", "ShaderCache",
                                                             "GraphiteDawnCache", "Default/GPUCache"};

// Folders kept across the rounds: per program, the XDG cache folder of its warm starts (and chromium's GPU
// caches).
struct WarmCaches {
    std::array<TestHome, 3> homes;
    fs::path cache_of(Contender contender) const {
        return homes[static_cast<std::size_t>(contender)].cache();
    }
    fs::path chromium_gpu() const {
        return homes[static_cast<std::size_t>(Contender::Chromium)].root() / "gpu";
    }
};

void link_warm_gpu_caches(const fs::path& profile, const fs::path& kept) {
    for (const std::string_view name : kChromiumGpuCaches) {
        const fs::path target = kept / fs::path(name).filename();
        const fs::path link = profile / name;
        fs::create_directories(target);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(target, link);
    }
}

// What one start of CONTENDER runs, in HOME (fresh), with the cache MODE asks for.
StartPlan plan_for(const Options& options, Contender contender, CacheMode mode, const TestHome& home,
                   const WarmCaches& warm, const std::string& run_name) {
    StartPlan plan;
    plan.run_name = run_name;
    plan.environment = home.environment();
    // The figures are for the light page the detector looks for.
    test::unset_environment_variable(plan.environment, "GTK_THEME");
    // Mesa's shader cache follows XDG_CACHE_HOME unless told otherwise; the cache mode decides it here.
    test::unset_environment_variable(plan.environment, "MESA_SHADER_CACHE_DIR");
    if (mode == CacheMode::Warm)
        test::set_environment_variable(plan.environment, "XDG_CACHE_HOME", warm.cache_of(contender).string());
    switch (contender) {
        case Contender::Floor:
            plan.argv = {ZELO_FLOOR_BINARY};
            break;
        case Contender::Zelo:
            plan.argv = {options.zelo};
            break;
        case Contender::Chromium: {
            const fs::path profile = home.root() / "chromium-profile";
            fs::create_directories(profile);
            if (mode == CacheMode::Warm)
                link_warm_gpu_caches(profile, warm.chromium_gpu());
            // As root, chromium starts only without its sandbox.
            plan.argv = {
                options.chromium, "--app=" ZELO_BENCH_PAGE_URL, "--user-data-dir=" + profile.string(),
                "--no-first-run", "--no-default-browser-check", "--window-size=" + std::string(kWindowSize),
                "--no-sandbox"};
            // The crash handlers leave the process tree; they name the home (their database is in its config
            // folder), as the profile does.
            plan.marker = home.root().string();
            break;
        }
    }
    return plan;
}

// ---- what was measured ---------------------------------------------------------------------------------

// "NAME:TYPE=VALUE" lines of a CMake cache.
std::optional<std::string> cache_value(const std::string& cache, std::string_view name) {
    std::istringstream lines(cache);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        const auto equals = line.find('=');
        if (colon != std::string::npos && equals != std::string::npos && colon < equals &&
            std::string_view(line).substr(0, colon) == name)
            return line.substr(equals + 1);
    }
    return std::nullopt;
}

// The build this bench was configured with describes the default binary; another binary is described by
// the CMake cache of its build folder, when it has one.
std::string describe_build(const std::string& binary) {
    if (binary == ZELO_BINARY) {
        return std::string(ZELO_BENCH_BUILD_TYPE) + ", sanitizers " + (ZELO_BENCH_SANITIZE ? "on" : "off") +
               ", flags \"" + ZELO_BENCH_CXX_FLAGS + "\" (built with this bench)";
    }
    const auto folder = fs::path(binary).parent_path();
    const auto cache = read_text(folder / "CMakeCache.txt");
    if (!cache)
        return "unknown (no CMakeCache.txt beside the binary)";
    const std::string type = cache_value(*cache, "CMAKE_BUILD_TYPE").value_or("");
    std::string upper = type;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    const std::string sanitize = cache_value(*cache, "ZELO_SANITIZE").value_or("OFF");
    const bool sanitizers = sanitize == "ON" || sanitize == "1" || sanitize == "TRUE";
    return (type.empty() ? "no build type" : type) + ", sanitizers " + (sanitizers ? "on" : "off") +
           ", flags \"" + cache_value(*cache, "CMAKE_CXX_FLAGS_" + upper).value_or("") + "\" (from " +
           (folder / "CMakeCache.txt").string() + ")";
}

// Sanitizer runtimes named in the binary itself: a dynamically linked one leaves its entry points among the
// imported symbols, a static one its own. Independent of any cache that may be stale.
std::string sanitizer_runtimes(const std::string& binary) {
    const auto text = read_text(binary);
    if (!text)
        return "cannot read the binary";
    std::string names;
    for (const auto& [marker, name] : {std::pair{"__asan_init", "AddressSanitizer"},
                                       std::pair{"__ubsan_handle_", "UndefinedBehaviorSanitizer"}}) {
        if (text->find(marker) != std::string::npos)
            names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return names.empty() ? "none" : names;
}

std::string load_average() {
    std::istringstream fields(read_text("/proc/loadavg").value_or(""));
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string chromium_version(const std::string& chromium) {
    auto answer =
        test::run_command({chromium, "--version", "--no-sandbox"}, test::current_environment(), 20s);
    if (!answer || answer->exit_code != 0)
        return "unknown";
    std::string text = answer->stdout_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// ---- running -------------------------------------------------------------------------------------------

std::string last_lines(const std::string& text, size_t count) {
    size_t begin = text.size();
    // A final newline ends the last line rather than starting another.
    if (begin > 0 && text[begin - 1] == '\n')
        --begin;
    for (size_t lines = 0; begin > 0; --begin) {
        if (text[begin - 1] == '\n' && ++lines == count)
            break;
    }
    return text.substr(begin);
}

// Prints one start's figures, or why it failed.
std::optional<StartFigures> report(const std::string& title,
                                   const Expected<StartResult, StartFailure>& result) {
    if (!result) {
        std::printf("%-24s FAILED: %s\n", title.c_str(), result.error().reason.c_str());
        if (!result.error().program_stderr.empty())
            std::printf("  last lines of its stderr:\n%s\n",
                        last_lines(result.error().program_stderr, 20).c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    std::printf(
        "%-24s paint %6.0f ms   peak PSS %6.1f MiB   settled PSS %6.1f MiB%s   %zu processes, "
        "screenshot %.1f ms\n",
        title.c_str(), result->painted_ms, result->peak_pss_mib, result->settled_pss_mib,
        result->pss_complete ? "" : " (incomplete)", result->processes, result->capture_ms);
    std::fflush(stdout);
    return StartFigures{result->painted_ms, result->peak_pss_mib, result->settled_pss_mib};
}

std::string mode_name(CacheMode mode) {
    return mode == CacheMode::Warm ? "warm" : "empty";
}

std::vector<ModeFigures> run_rounds(const Options& options, test::X11Probe& probe,
                                    const std::vector<Contender>& contenders, const WarmCaches& warm) {
    std::printf("\n-- first launches filling the warm caches (not in the tables)\n");
    for (const Contender contender : contenders) {
        const TestHome home;
        const std::string name = std::string("warm-up-") + letter_of(contender);
        report(name, run_start(probe, plan_for(options, contender, CacheMode::Warm, home, warm, name),
                               options.timing));
    }

    std::vector<ModeFigures> modes{{"warm shader cache", {}}, {"empty shader cache (a first start)", {}}};
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("\n-- round %d/%d\n", round + 1, options.rounds);
        for (const CacheMode mode : {CacheMode::Warm, CacheMode::Empty}) {
            auto& figures = modes[mode == CacheMode::Warm ? 0 : 1];
            for (const Contender contender : contenders)
                figures.rounds[static_cast<std::size_t>(contender)].emplace_back();
            // The order turns from round to round, so no program always follows the same one.
            for (std::size_t i = 0; i < contenders.size(); ++i) {
                const Contender contender =
                    contenders[(i + static_cast<std::size_t>(round)) % contenders.size()];
                const TestHome home;
                const std::string name =
                    "round" + std::to_string(round + 1) + "-" + mode_name(mode) + "-" + letter_of(contender);
                figures.rounds[static_cast<std::size_t>(contender)].back() = report(
                    name,
                    run_start(probe, plan_for(options, contender, mode, home, warm, name), options.timing));
            }
        }
    }
    return modes;
}

// Wake-ups and CPU time per minute of the UI process (and of all its processes) on the settled page.
void run_idle(const Options& options, test::X11Probe& probe, const WarmCaches& warm) {
    if (options.idle.count() == 0)
        return;
    std::printf("\n-- idle on the settled sign-in page, %lld s counted after %lld ms settling (warm cache)\n",
                static_cast<long long>(options.idle.count()),
                static_cast<long long>(options.timing.settle.count()));
    std::printf(
        "\n| idle, per minute | UI process wake-ups | UI process CPU ms | all processes wake-ups | all "
        "processes CPU ms |\n|---|---|---|---|---|\n");
    const double minutes = static_cast<double>(options.idle.count()) / 60.0;
    for (const Contender contender : {Contender::Floor, Contender::Zelo}) {
        const TestHome home;
        const std::string name = std::string("idle-") + letter_of(contender);
        // Wake-ups and CPU ms of the UI process, then of all the program's processes.
        std::optional<std::array<std::pair<double, double>, 2>> activity;
        const auto measure = [&](pid_t pid) {
            const auto pids = program_processes(pid, {});
            const auto cpu_of = [&pids](std::optional<pid_t> only) {
                double total = 0;
                for (const pid_t each : pids)
                    total += !only || each == *only ? cpu_ms(each).value_or(0) : 0;
                return total;
            };
            const auto before = read_threads(pids);
            const double ui_cpu_before = cpu_of(pid), all_cpu_before = cpu_of(std::nullopt);
            std::this_thread::sleep_for(options.idle);
            const auto after = read_threads(pids);
            const double ui_cpu = cpu_of(pid) - ui_cpu_before,
                         all_cpu = cpu_of(std::nullopt) - all_cpu_before;
            double ui_woke = 0, all_woke = 0;
            for (const auto& [key, woke] : switches_between(before, after)) {
                all_woke += static_cast<double>(woke);
                ui_woke += key.pid == pid ? static_cast<double>(woke) : 0;
            }
            activity = std::array<std::pair<double, double>, 2>{{{ui_woke, ui_cpu}, {all_woke, all_cpu}}};
        };
        const auto result = run_start(probe, plan_for(options, contender, CacheMode::Warm, home, warm, name),
                                      options.timing, measure);
        if (!result || !activity) {
            std::printf("| %s | failed: %s | | | |\n", letter_of(contender),
                        result ? "no reading" : result.error().reason.c_str());
            continue;
        }
        std::printf("| %s | %.0f | %.0f | %.0f | %.0f |\n", letter_of(contender),
                    (*activity)[0].first / minutes, (*activity)[0].second / minutes,
                    (*activity)[1].first / minutes, (*activity)[1].second / minutes);
    }
    std::printf(
        "Wake-ups are context switches summed over the threads (a thread that ended meanwhile is left\n"
        "out); CPU time counts every thread, in clock ticks of %ld ms.\n",
        1000 / ::sysconf(_SC_CLK_TCK));
    std::fflush(stdout);
}

// Zelo with a kept session and the stand-ins up: start to the painted dashboard, warm cache, fresh home.
void run_signed_in(const Options& options, test::X11Probe& probe, const WarmCaches& warm) {
    std::printf(
        "\n-- signed-in start: stand-ins running, session kept in the secret service (warm cache);\n"
        "   dashboard painted = first screenshot with its white card and its two near-black buttons, no "
        "gold\n");
    std::optional<SignedInStandIns> stand_ins;
    try {
        stand_ins.emplace();
    } catch (const std::exception& error) {
        std::printf("skipped: %s\n", error.what());
        return;
    }
    std::vector<double> painted;
    for (int round = 0; round < options.rounds; ++round) {
        const TestHome home;
        const std::string name = "signed-in-" + std::to_string(round + 1);
        auto plan = plan_for(options, Contender::Zelo, CacheMode::Warm, home, warm, name);
        plan.look = PageLook::Dashboard;
        if (const auto figures = report(name, run_start(probe, plan, options.timing)))
            painted.push_back(figures->paint_ms);
    }
    std::printf(
        "\n| signed-in start | Z |\n|---|---|\n| start → dashboard painted (ms) | %s |\n"
        "| starts that painted | %zu/%d |\n",
        median_and_range(painted, 0).c_str(), painted.size(), options.rounds);
    std::fflush(stdout);
}

int run_bench(const Options& options) {
    auto probe = test::X11Probe::open();
    if (!probe) {
        std::fprintf(stderr, "cannot open the display: %s\n", probe.error().message.c_str());
        return 2;
    }
    std::vector<Contender> contenders{Contender::Floor, Contender::Zelo};
    std::string chromium_note;
    if (!options.with_chromium) {
        chromium_note = "skipped (--no-chromium)";
    } else if (::access(options.chromium.c_str(), X_OK) != 0) {
        chromium_note = "skipped: " + options.chromium + " is not an executable program";
    } else {
        contenders.push_back(Contender::Chromium);
        chromium_note = options.chromium + ", " + chromium_version(options.chromium) +
                        "; runs with --no-sandbox (required as root here: its sandbox is off)";
    }
    std::printf("Zelo start-up benchmark, side by side\n");
    std::printf("  F floor:            %s (default engine settings)\n", ZELO_FLOOR_BINARY);
    std::printf("  Z zelo:             %s\n", options.zelo.c_str());
    std::printf("    build:            %s\n", describe_build(options.zelo).c_str());
    std::printf("    sanitizer runtimes: %s\n", sanitizer_runtimes(options.zelo).c_str());
    std::printf("  C chromium --app:   %s\n", chromium_note.c_str());
    std::printf("  page:               %s (F, C); Z shows its own copy\n", ZELO_BENCH_PAGE_URL);
    std::printf("  machine:            %u CPUs, load average %s at the start\n",
                std::thread::hardware_concurrency(), load_average().c_str());
    std::printf("  rounds:             %d, each F, Z, C in a turning order, warm cache then empty cache\n",
                options.rounds);
    std::printf(
        "  paint:              first screenshot showing the page's gold and cream, one every %lld ms\n",
        static_cast<long long>(options.timing.poll.count()));
    std::printf(
        "  memory:             PSS summed over every process (descendants, and for C any process whose\n"
        "                      command line names its fresh home: the crash handlers), sampled every\n"
        "                      %lld ms for %lld ms from the paint on (never before it, so sampling cannot\n"
        "                      slow the paint): the highest sample is the peak, the last the settled\n"
        "                      figure\n",
        static_cast<long long>(options.timing.sample_every.count()),
        static_cast<long long>(options.timing.settle.count()));
    std::printf(
        "  caches:             warm = one XDG_CACHE_HOME per program kept across rounds (for C also its\n"
        "                      GPU and shader cache folders, linked into each fresh profile), filled by\n"
        "                      an unreported first launch; empty = fresh XDG_CACHE_HOME (and profile)\n"
        "                      per start; MESA_SHADER_CACHE_DIR unset; fresh HOME and XDG folders always\n");
    std::fflush(stdout);

    const WarmCaches warm;
    print_side_by_side(run_rounds(options, *probe, contenders, warm));
    run_idle(options, *probe, warm);
    run_signed_in(options, *probe, warm);
    std::printf("\nload average at the end: %s\n", load_average().c_str());
    return 0;
}

// ---- entry ---------------------------------------------------------------------------------------------

constexpr const char* kUsage =
    "usage: zelo_startup_bench [--rounds N] [--zelo PATH] [--chromium PATH | --no-chromium] [--idle-s S]\n"
    "                          [--settle-ms MS] [--poll-ms MS]\n"
    "Runs the engine floor, zelo and chromium --app on the sign-in page in N interleaved rounds (default "
    "5),\n"
    "with a warm and with an empty cache, and prints the time to the painted page and the summed PSS of\n"
    "each, sampled for --settle-ms after the paint (default 3000); then the wake-ups and CPU time of the\n"
    "idle UI process of the floor and of zelo over --idle-s seconds (default 60, 0 skips it), and zelo's\n"
    "signed-in start to the stand-in dashboard. Screenshots are taken every --poll-ms (default 10).\n"
    "Needs a display: run it inside tests/gui/session.sh (tools/bench.sh does).\n"
    "Default zelo: " ZELO_BINARY "\n";

std::optional<int> number(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

Expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--no-chromium") {
            options.with_chromium = false;
            continue;
        }
        if (i + 1 == args.size())
            return make_unexpected("unexpected argument \"" + arg + "\" (or it needs a value)");
        const std::string& value = args[++i];
        if (arg == "--zelo") {
            options.zelo = value;
        } else if (arg == "--chromium") {
            options.chromium = value;
        } else if (arg == "--rounds" || arg == "--idle-s" || arg == "--settle-ms" || arg == "--poll-ms") {
            const auto parsed = number(value);
            // Only the idle time may be 0 (no idle measure).
            if (!parsed || (*parsed == 0 && arg != "--idle-s"))
                return make_unexpected(arg + " needs a positive number, not \"" + value + "\"");
            if (arg == "--rounds")
                options.rounds = *parsed;
            else if (arg == "--idle-s")
                options.idle = std::chrono::seconds(*parsed);
            else if (arg == "--settle-ms")
                options.timing.settle = std::chrono::milliseconds(*parsed);
            else
                options.timing.poll = std::chrono::milliseconds(*parsed);
        } else {
            return make_unexpected("unexpected argument \"" + arg + "\"");
        }
    }
    return options;
}

}  // namespace
}  // namespace zelo::bench

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (std::find_if(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; }) != args.end()) {
        std::fputs(zelo::bench::kUsage, stdout);
        return 0;
    }
    const auto options = zelo::bench::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "%s\n%s", options.error().c_str(), zelo::bench::kUsage);
        return 2;
    }
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "no DISPLAY: run this inside tests/gui/session.sh (tools/bench.sh does)\n");
        return 2;
    }
    try {
        return zelo::bench::run_bench(*options);
    } catch (const std::exception& error) {
        // TestHome throws when it cannot make its folder: the bench cannot run at all.
        std::fprintf(stderr, "zelo_startup_bench: %s\n", error.what());
        zelo::bench::forget_stored_session();
        return 1;
    }
}
