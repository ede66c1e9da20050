/*
 * Runs one start of a program and measures it in two phases. First it polls screenshots of the
 * program's main window until shows recognises the page, timing from just before the launch. Then
 * it samples the PSS summed over every process of the program until the settle time ends. The stop
 * lambda records every process the start produced, drops the child, kills marked helpers and waits
 * for all of them to end. fail calls stop after copying the child's stderr, so each return once
 * the child is running goes through stop. The optional settled hook sees the still-running program
 * before stop.
 */
#include "bench/start_runner.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "bench/process_memory.hpp"

namespace zelo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measured from the launch; the paint timeout counts from the window being shown, and the exit
// wait bounds stop.
constexpr auto kWindowTimeout = 40s;
constexpr auto kPaintTimeout = 30s;
constexpr auto kExitTimeout = 5s;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// 2048 kB gives 2.0 MiB.
double mib(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

// Keeps the last screenshot of a page that never painted where the GUI tests keep their evidence.
std::string keep_screenshot(const test::Image& image, const std::string& run) {
    const auto folder = test::artifacts_folder();
    // Without an artifacts folder, the returned text says how to get one instead of a path.
    if (!folder)
        return "set ZELO_ARTIFACTS_DIR to keep the last screenshot";
    const auto path = *folder / ("bench-" + run + "-not-painted.png");
    if (!test::save_png(image, path))
        return "could not save the last screenshot";
    return "last screenshot: " + path.string();
}

}  // namespace

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0)
        return 0;
    // Four values 1, 2, 3, 4 give (2+3)/2 = 2.5; no values give 0.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Expected<StartResult, StartFailure> run_start(test::X11Probe& probe, const StartPlan& plan,
                                              const StartTiming& timing, const SettledHook& settled) {
    // Stamped before the launch, so the paint time includes creating the process.
    const auto started = Clock::now();
    auto started_child = test::ChildProcess::start(plan.argv, plan.environment);
    if (!started_child)
        return make_unexpected(StartFailure{"cannot start: " + started_child.error().message, {}});
    // Held in an optional so stop can reset it; after stop, program must not be touched.
    std::optional<test::ChildProcess> program(std::move(*started_child));
    std::vector<pid_t> seen{program->pid()};
    // Whatever happens, nothing of this start may run on into the next one and skew it.
    const auto stop = [&] {
        // Collected before the reset, while the root pid still leads to its descendants.
        for (const pid_t pid : program_processes(program->pid(), plan.marker)) {
            if (std::find(seen.begin(), seen.end(), pid) == seen.end())
                seen.push_back(pid);
        }
        program.reset();
        if (!plan.marker.empty())
            kill_marked(plan.marker);
        wait_until_ended(seen, kExitTimeout);
    };
    const auto fail = [&](std::string reason) {
        // stderr is copied before stop resets the child it comes from.
        StartFailure failure{std::move(reason), program->stderr_text()};
        stop();
        return make_unexpected(std::move(failure));
    };

    StartResult result;
    std::optional<test::WindowId> window;
    std::optional<Clock::time_point> shown_at;
    std::optional<test::Image> last_shot;
    test::Image painted_shot;
    std::vector<double> capture_times;
    auto next_poll = started;
    while (true) {
        const auto now = Clock::now();
        if (!program->is_running()) {
            // -1 stands for an exit code that could not be read.
            const auto code = program->wait_for_exit(0ms).value_or(-1);
            return fail("ended with exit code " + std::to_string(code) + " before its page painted");
        }
        // A window that is missing or no longer viewable is looked up again; shown_at keeps the
        // time of the first sighting.
        if (!window || !probe.is_viewable(*window)) {
            window = shown_main_window(probe, program->pid());
            if (window && !shown_at)
                shown_at = now;
        }
        if (!shown_at && now - started > kWindowTimeout)
            return fail("no window titled Zelo was shown within 40 s");
        if (window) {
            // Stamped before the request: the pixels the server returns were there when it got it.
            const auto before = Clock::now();
            auto shot = probe.capture(*window);
            // Every capture's duration is kept, and their median becomes capture_ms.
            capture_times.push_back(milliseconds(Clock::now() - before));
            if (shot && shows(*shot, plan.look)) {
                // Launch at 0 and a capture requested at 812 ms give painted_ms 812.
                result.painted_ms = milliseconds(before - started);
                painted_shot = std::move(*shot);
                break;
            }
            // Only the last shot that did not match is kept, for the timeout message.
            if (shot)
                last_shot = std::move(*shot);
        }
        if (shown_at && now - *shown_at > kPaintTimeout) {
            std::string reason = "the page did not paint within 30 s of the window being shown";
            if (last_shot)
                reason += " (" + keep_screenshot(*last_shot, plan.run_name) + ")";
            return fail(reason);
        }
        // Windows of a starting program come and go; errors about vanished ones are expected.
        probe.take_errors();
        // Advances by one poll but never falls behind now: with a 10 ms poll and a 35 ms capture,
        // the next poll comes at once instead of in a burst of catch-up polls.
        next_poll = std::max(next_poll + timing.poll, Clock::now());
        std::this_thread::sleep_until(next_poll);
    }
    result.capture_ms = median_of(capture_times);

    // The summed PSS from the paint on: its highest sample, and the last one as the settled figure.
    const auto settle_end = Clock::now() + timing.settle;
    auto next_sample = Clock::now();
    while (true) {
        // The process list is read again at each sample, so processes that start later are counted
        // and seen grows for stop.
        const auto pids = program_processes(program->pid(), plan.marker);
        for (const pid_t pid : pids) {
            if (std::find(seen.begin(), seen.end(), pid) == seen.end())
                seen.push_back(pid);
        }
        const PssTotal total = summed_pss(pids);
        // peak keeps the highest sample, while settled is overwritten and ends as the last one.
        result.peak_pss_mib = std::max(result.peak_pss_mib, mib(total.kb));
        result.settled_pss_mib = mib(total.kb);
        // Once any sample is incomplete, the whole result stays incomplete.
        result.pss_complete = result.pss_complete && total.complete;
        result.processes = pids.size();
        // The check comes after sampling, so even a tiny settle time takes one sample.
        if (Clock::now() >= settle_end)
            break;
        next_sample += timing.sample_every;
        // The schedule keeps a fixed rate, and min makes the final sample land on settle_end.
        std::this_thread::sleep_until(std::min(next_sample, settle_end));
    }
    if (!program->is_running())
        return fail("ended while it settled after its first paint");

    // The hook runs before stop, with the root process still alive.
    if (settled)
        settled(program->pid());
    stop();
    // What the detector took for the page, kept once the program is gone so that saving it slows nothing.
    if (const auto folder = test::artifacts_folder())
        (void)test::save_png(painted_shot, *folder / ("bench-" + plan.run_name + "-painted.png"));
    return result;
}

}  // namespace zelo::bench
