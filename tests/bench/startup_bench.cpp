// Start-up benchmark: times zelo from its start to a shown main window and to the painted sign-in page, then
// reads the peak and idle memory of zelo and of its web processes. A stand-alone single-threaded program run
// inside the test desktop (tests/gui/session.sh); it prints figures and judges nothing about speed.
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "support/child_process.hpp"
#include "support/test_home.hpp"
#include "support/x11_probe.hpp"

namespace zelo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ChildProcess;
using test::Image;
using test::WindowId;
using test::X11Probe;

constexpr auto kWindowTimeout = 40s;
constexpr auto kPaintTimeout = 30s;
constexpr auto kExitTimeout = 5s;

// The painted sign-in page as the GUI tests recognise it: enough of the gold "Sign in" button and of the
// light cream background. The window is cream all over from the moment it is mapped; the gold comes only
// with the page.
struct Rgb {
    std::uint8_t r, g, b;
};
constexpr Rgb kGold{0xd9, 0xa3, 0x3a};
constexpr Rgb kCream{0xfa, 0xf6, 0xee};
constexpr int kColourTolerance = 6;
constexpr std::size_t kMinGoldPixels = 5000;
constexpr std::size_t kMinCreamPixels = 20000;

// Which cache folder (XDG_CACHE_HOME) each start sees. An empty one makes every start a first launch: Mesa
// then compiles the compositor's shaders again (about 0.9 s of software rendering on this machine), which a
// user pays once. Homes are fresh either way, so every start shows the sign-in page.
enum class CacheMode {
    Kept,   // one cache for all runs, filled by a first launch that is shown but left out of the summary
    Fresh,  // an empty cache for every run
};

struct Options {
    std::string binary = ZELO_BINARY;
    CacheMode cache = CacheMode::Kept;
    int runs = 5;
    std::chrono::milliseconds idle = 2000ms;
    // Each screenshot loads the X server that the program draws through: a slower poll shows whether the
    // polling itself delays the paint it measures.
    std::chrono::milliseconds poll = 10ms;
};

// What one process held: VmHWM and VmRSS from /proc/PID/status, PSS from /proc/PID/smaps_rollup.
struct ProcessMemory {
    pid_t pid = 0;
    std::string name;
    long peak_rss_kb = 0;
    long rss_kb = 0;
    std::optional<long> pss_kb;
};

struct RunResult {
    double shown_ms = 0;
    double painted_ms = 0;
    double capture_ms = 0;  // median time one screenshot took: the resolution of the paint time
    std::vector<ProcessMemory> processes;  // zelo first, then its descendants
};

struct RunFailure {
    std::string reason;
    std::string program_stderr;
};

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double mib(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number of a "Name:   123 kB" line; the name must match up to its colon (Pss, not Pss_Anon).
std::optional<long> field_kb(const std::string& text, std::string_view name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            std::istringstream rest(line.substr(name.size() + 1));
            long value = 0;
            if (rest >> value)
                return value;
        }
    }
    return std::nullopt;
}

// The file name of argv[0]; /proc/PID/comm cuts names at 15 bytes ("WebKitWebProces").
std::string process_name(pid_t pid) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid);
    if (auto cmdline = read_text(folder / "cmdline"); cmdline && !cmdline->empty()) {
        const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
        return std::filesystem::path(argv0).filename().string();
    }
    std::string comm = read_text(folder / "comm").value_or("?");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// Nullopt once the process has ended: a zombie's status has no memory lines.
std::optional<ProcessMemory> read_memory(pid_t pid) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid);
    const auto status = read_text(folder / "status");
    if (!status)
        return std::nullopt;
    const auto peak = field_kb(*status, "VmHWM");
    const auto rss = field_kb(*status, "VmRSS");
    if (!peak || !rss)
        return std::nullopt;
    ProcessMemory memory{pid, process_name(pid), *peak, *rss, std::nullopt};
    if (auto rollup = read_text(folder / "smaps_rollup"))
        memory.pss_kb = field_kb(*rollup, "Pss");
    return memory;
}

bool has_ended(pid_t pid) {
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Web processes that outlive the run would skew the next run's times and memory.
void wait_until_ended(const std::vector<pid_t>& pids) {
    const auto deadline = Clock::now() + kExitTimeout;
    while (!std::all_of(pids.begin(), pids.end(), has_ended) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
}

// The topmost viewable window titled "Zelo" that PID made, leaving out GTK's 10 x 10 client leader (which
// carries the title too) and windows the program makes and drops while it starts.
std::optional<WindowId> shown_main_window(X11Probe& probe, pid_t pid) {
    const auto windows = probe.find_windows_by_name("Zelo", test::WindowFilter::of_process(pid));
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const auto geometry = probe.geometry(*it);
        if (geometry && (geometry->width > 10 || geometry->height > 10) && probe.is_viewable(*it))
            return *it;
    }
    return std::nullopt;
}

bool shows_sign_in_page(const Image& image) {
    return test::count_pixels_near(image, kGold.r, kGold.g, kGold.b, kColourTolerance) > kMinGoldPixels &&
           test::count_pixels_near(image, kCream.r, kCream.g, kCream.b, kColourTolerance) > kMinCreamPixels;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0)
        return 0;
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps the last screenshot of a page that never painted where the GUI tests keep their evidence.
std::string keep_screenshot(const Image& image, const std::string& run) {
    const auto folder = test::artifacts_folder();
    if (!folder)
        return "set ZELO_ARTIFACTS_DIR to keep the last screenshot";
    const auto path = *folder / ("bench-" + run + "-not-painted.png");
    if (!test::save_png(image, path))
        return "could not save the last screenshot";
    return "last screenshot: " + path.string();
}

// RUN names the run in file names; SHARED_CACHE replaces the home's own cache folder when given.
Expected<RunResult, RunFailure> run_once(const Options& options, X11Probe& probe, const std::string& run,
                                         const std::optional<std::filesystem::path>& shared_cache) {
    // Declared before the program so that the program is killed before its home is removed.
    const test::TestHome home;
    auto environment = home.environment();
    // The figures are for the light page the detector looks for.
    test::unset_environment_variable(environment, "GTK_THEME");
    // Mesa's shader cache follows XDG_CACHE_HOME unless told otherwise; the cache mode decides it here.
    test::unset_environment_variable(environment, "MESA_SHADER_CACHE_DIR");
    if (shared_cache)
        test::set_environment_variable(environment, "XDG_CACHE_HOME", shared_cache->string());

    const auto started = Clock::now();
    auto started_child = ChildProcess::start({options.binary}, environment);
    if (!started_child)
        return make_unexpected(RunFailure{"cannot start zelo: " + started_child.error().message, {}});
    std::optional<ChildProcess> program(std::move(*started_child));
    const auto fail = [&program](std::string reason) {
        return make_unexpected(RunFailure{std::move(reason), program->stderr_text()});
    };

    RunResult result;
    std::optional<WindowId> window;
    std::optional<Clock::time_point> shown_at;
    std::optional<Image> last_shot;
    std::vector<double> capture_times;
    auto next_poll = started;
    while (true) {
        const auto now = Clock::now();
        if (!program->is_running()) {
            const auto code = program->wait_for_exit(0ms).value_or(-1);
            return fail("zelo ended with exit code " + std::to_string(code) + " before its page painted");
        }
        if (!window || !probe.is_viewable(*window)) {
            window = shown_main_window(probe, program->pid());
            if (window && !shown_at) {
                shown_at = now;
                result.shown_ms = milliseconds(now - started);
            }
        }
        if (!shown_at && now - started > kWindowTimeout)
            return fail("no main window titled Zelo was shown within 40 s");
        if (window) {
            // Stamped before the request: the pixels the server returns were there when it got it.
            const auto before = Clock::now();
            auto shot = probe.capture(*window);
            capture_times.push_back(milliseconds(Clock::now() - before));
            if (shot && shows_sign_in_page(*shot)) {
                result.painted_ms = milliseconds(before - started);
                break;
            }
            if (shot)
                last_shot = std::move(*shot);
        }
        if (shown_at && now - *shown_at > kPaintTimeout) {
            std::string reason = "the sign-in page did not paint within 30 s of the window being shown";
            if (last_shot)
                reason += " (" + keep_screenshot(*last_shot, run) + ")";
            return fail(reason);
        }
        // Windows of a starting program come and go; errors about vanished ones are expected.
        probe.take_errors();
        next_poll = std::max(next_poll + options.poll, Clock::now());
        std::this_thread::sleep_until(next_poll);
    }
    result.capture_ms = median_of(capture_times);

    // Idle, so that the figures hold what the page does after its first paint (fonts, scripts, caches).
    std::this_thread::sleep_for(options.idle);
    if (!program->is_running())
        return fail("zelo ended while idle after its first paint");
    const pid_t pid = program->pid();
    const auto main_memory = read_memory(pid);
    if (!main_memory)
        return fail("cannot read /proc/" + std::to_string(pid) + "/status");
    result.processes.push_back(*main_memory);
    std::vector<pid_t> started_pids{pid};
    for (const pid_t descendant : test::descendants(pid)) {
        started_pids.push_back(descendant);
        if (auto memory = read_memory(descendant))
            result.processes.push_back(std::move(*memory));
    }

    program.reset();
    wait_until_ended(started_pids);
    return result;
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
    const auto folder = std::filesystem::path(binary).parent_path();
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
    std::ifstream in(binary, std::ios::binary);
    if (!in)
        return "cannot read the binary";
    const std::vector<std::pair<std::string, std::string>> markers{
        {"__asan_init", "AddressSanitizer"}, {"__ubsan_handle_", "UndefinedBehaviorSanitizer"}};
    std::vector<bool> found(markers.size(), false);
    std::string window;
    std::vector<char> chunk(1 << 20);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        // The last bytes of the previous chunk stay in front, so a marker split across chunks is found.
        window.erase(0, window.size() > 64 ? window.size() - 64 : 0);
        window.append(chunk.data(), static_cast<size_t>(in.gcount()));
        for (size_t i = 0; i < markers.size(); ++i)
            found[i] = found[i] || window.find(markers[i].first) != std::string::npos;
    }
    std::string names;
    for (size_t i = 0; i < markers.size(); ++i) {
        if (found[i])
            names += (names.empty() ? "" : ", ") + markers[i].second;
    }
    return names.empty() ? "none" : names;
}

std::string load_average() {
    std::istringstream fields(read_text("/proc/loadavg").value_or(""));
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- printing ------------------------------------------------------------------------------------------

struct Totals {
    long main_peak_kb = 0;
    long web_peak_kb = 0;
    long rss_kb = 0;
    long pss_kb = 0;
    bool pss_complete = true;
};

Totals totals_of(const RunResult& run) {
    Totals totals;
    for (size_t i = 0; i < run.processes.size(); ++i) {
        const auto& process = run.processes[i];
        (i == 0 ? totals.main_peak_kb : totals.web_peak_kb) += process.peak_rss_kb;
        totals.rss_kb += process.rss_kb;
        totals.pss_kb += process.pss_kb.value_or(0);
        totals.pss_complete = totals.pss_complete && process.pss_kb.has_value();
    }
    return totals;
}

std::string pss_text(std::optional<long> kb) {
    char text[32];
    if (kb)
        std::snprintf(text, sizeof text, "%9.1f", mib(*kb));
    else
        std::snprintf(text, sizeof text, "%9s", "n/a");
    return text;
}

void print_run(const std::string& title, const RunResult& result) {
    std::printf("\n%s: window shown %.0f ms, first paint %.0f ms (a screenshot takes %.1f ms)\n",
                title.c_str(), result.shown_ms, result.painted_ms, result.capture_ms);
    std::printf("  %8s  %-24s %9s %9s %9s   (MiB)\n", "pid", "process", "peak RSS", "RSS", "PSS");
    for (const auto& process : result.processes) {
        std::printf("  %8d  %-24s %9.1f %9.1f %s\n", static_cast<int>(process.pid), process.name.c_str(),
                    mib(process.peak_rss_kb), mib(process.rss_kb), pss_text(process.pss_kb).c_str());
    }
    const Totals totals = totals_of(result);
    std::printf("  %8s  %-24s %9.1f %9.1f %s\n", "", "all", mib(totals.main_peak_kb + totals.web_peak_kb),
                mib(totals.rss_kb),
                pss_text(totals.pss_complete ? std::optional<long>(totals.pss_kb) : std::nullopt).c_str());
    std::fflush(stdout);
}

void print_row(const char* label, const std::vector<double>& values, int decimals) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("  %-36s", label);
    for (double value : {median_of(values), *low, *high})
        std::printf("%9.*f", decimals, value);
    std::printf("\n");
}

void print_summary(const Options& options, const std::vector<RunResult>& results) {
    std::vector<double> shown, painted, main_peak, web_peak, total_peak, idle_pss, capture;
    bool pss_complete = true;
    for (const auto& result : results) {
        const Totals totals = totals_of(result);
        shown.push_back(result.shown_ms);
        painted.push_back(result.painted_ms);
        capture.push_back(result.capture_ms);
        main_peak.push_back(mib(totals.main_peak_kb));
        web_peak.push_back(mib(totals.web_peak_kb));
        total_peak.push_back(mib(totals.main_peak_kb + totals.web_peak_kb));
        idle_pss.push_back(mib(totals.pss_kb));
        pss_complete = pss_complete && totals.pss_complete;
    }
    const std::string title =
        "summary of " + std::to_string(results.size()) + (results.size() == 1 ? " run" : " runs");
    std::printf("\n  %-36s%9s%9s%9s\n", title.c_str(), "median", "min", "max");
    print_row("window shown (ms)", shown, 0);
    print_row("first paint (ms)", painted, 0);
    print_row("peak RSS, zelo (MiB)", main_peak, 1);
    print_row("peak RSS, web processes (MiB)", web_peak, 1);
    print_row("peak RSS, all summed (MiB)", total_peak, 1);
    if (pss_complete)
        print_row("PSS when idle, all (MiB)", idle_pss, 1);
    else
        std::printf("  %-36s %9s\n", "PSS when idle, all (MiB)", "n/a (smaps_rollup unreadable)");
    std::printf(
        "Times run from just before the program's start. A shown time is late by at most one poll\n"
        "(%lld ms), a paint time by at most the time between two screenshots: one poll, or one\n"
        "screenshot (median %.1f ms) when that takes longer. Summed peaks count shared pages in every\n"
        "process and add peaks of different moments; PSS shares the pages out: the fairer total.\n",
        static_cast<long long>(options.poll.count()), median_of(capture));
}

// ---- entry ---------------------------------------------------------------------------------------------

constexpr const char* kUsage =
    "usage: zelo_startup_bench [--runs N] [--cache kept|fresh] [--idle-ms MS] [--poll-ms MS] [ZELO_BINARY]\n"
    "Starts zelo N times (default 5) with a fresh home, times it to a shown main window and to\n"
    "the painted sign-in page (looking every --poll-ms, default 10), waits --idle-ms (default 2000)\n"
    "and reads the memory of zelo and its web processes.\n"
    "--cache kept (default): the runs share one cache folder, filled first by a first launch that\n"
    "is reported on its own; --cache fresh: every run starts with an empty cache.\n"
    "Needs a display: run it inside tests/gui/session.sh (tools/bench.sh does).\n"
    "Default binary: " ZELO_BINARY "\n";

std::optional<int> positive_number(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

Expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
    Options options;
    bool binary_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--runs" || arg == "--idle-ms" || arg == "--poll-ms") {
            if (i + 1 == args.size())
                return make_unexpected(arg + " needs a number");
            const auto value = positive_number(args[++i]);
            if (!value)
                return make_unexpected(arg + " needs a positive number, not \"" + args[i] + "\"");
            if (arg == "--runs")
                options.runs = *value;
            else if (arg == "--idle-ms")
                options.idle = std::chrono::milliseconds(*value);
            else
                options.poll = std::chrono::milliseconds(*value);
        } else if (arg == "--cache") {
            const std::string mode = i + 1 < args.size() ? args[++i] : "";
            if (mode != "kept" && mode != "fresh")
                return make_unexpected("--cache needs kept or fresh");
            options.cache = mode == "kept" ? CacheMode::Kept : CacheMode::Fresh;
        } else if (!arg.empty() && arg[0] != '-' && !binary_given) {
            options.binary = arg;
            binary_given = true;
        } else {
            return make_unexpected("unexpected argument \"" + arg + "\"");
        }
    }
    return options;
}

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

int run_bench(const Options& options) {
    auto probe = X11Probe::open();
    if (!probe) {
        std::fprintf(stderr, "cannot open the display: %s\n", probe.error().message.c_str());
        return 2;
    }
    std::printf("Zelo start-up benchmark\n");
    std::printf("  binary:             %s\n", options.binary.c_str());
    std::printf("  build:              %s\n", describe_build(options.binary).c_str());
    std::printf("  sanitizer runtimes: %s\n", sanitizer_runtimes(options.binary).c_str());
    std::printf("  machine:            %u CPUs, load average %s at the start\n",
                std::thread::hardware_concurrency(), load_average().c_str());
    std::printf("  runs:               %d, a look every %lld ms, %lld ms idle before memory is read\n",
                options.runs, static_cast<long long>(options.poll.count()),
                static_cast<long long>(options.idle.count()));
    std::printf("  cache:              %s\n", options.cache == CacheMode::Kept
                                                  ? "kept from run to run, filled by a first launch"
                                                  : "empty for every run: each is a first launch");
    std::fflush(stdout);

    // Prints the run's figures, or why it failed; false on a failure.
    const auto report = [](const std::string& title, const Expected<RunResult, RunFailure>& result) {
        if (!result) {
            std::printf("\n%s FAILED: %s\n", title.c_str(), result.error().reason.c_str());
            if (!result.error().program_stderr.empty())
                std::printf("last lines of zelo's stderr:\n%s\n",
                            last_lines(result.error().program_stderr, 20).c_str());
            return false;
        }
        print_run(title, *result);
        return true;
    };

    // Outlives every run, so that all of them find what the first launch left in the cache.
    std::optional<test::TestHome> shared;
    std::optional<std::filesystem::path> shared_cache;
    if (options.cache == CacheMode::Kept) {
        shared.emplace();
        shared_cache = shared->cache();
        if (!report("first launch (empty cache, not in the summary)",
                    run_once(options, *probe, "first-launch", shared_cache)))
            return 1;
    }
    std::vector<RunResult> results;
    for (int run = 1; run <= options.runs; ++run) {
        auto result = run_once(options, *probe, "run-" + std::to_string(run), shared_cache);
        if (!report("run " + std::to_string(run) + "/" + std::to_string(options.runs), result))
            return 1;
        results.push_back(std::move(*result));
    }
    print_summary(options, results);
    std::printf("load average at the end: %s\n", load_average().c_str());
    return 0;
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
        return 1;
    }
}
