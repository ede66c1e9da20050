// Starts one program once and measures it: the time to its painted page, then its memory summed over every
// one of its processes while it settles. Runs on the bench's one thread, with the probe it is given; the
// caller owns the program's home, which must outlive the run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "bench/page_look.hpp"
#include "support/child_process.hpp"
#include "support/x11_probe.hpp"

namespace zelo::bench {

struct StartPlan {
    std::string run_name;  // names a kept screenshot: letters, digits and dashes
    std::vector<std::string> argv;
    test::Environment environment;
    // Unique to this start (a fresh folder in its command line): finds helpers that left the process tree.
    // Empty when every process stays below the one started.
    std::string marker;
    PageLook look = PageLook::SignIn;
};

struct StartTiming {
    // How often a screenshot is taken until the page shows.
    std::chrono::milliseconds poll{10};
    // How long memory is sampled after the paint, and how often. Sampling starts only after the paint, so
    // it cannot slow the paint it follows.
    std::chrono::milliseconds settle{3000};
    std::chrono::milliseconds sample_every{100};
};

struct StartResult {
    double painted_ms = 0;
    double capture_ms = 0;  // median time one screenshot took: the resolution of the paint time
    double peak_pss_mib = 0;
    double settled_pss_mib = 0;
    bool pss_complete = true;   // every live process's PSS was readable at every sample
    std::size_t processes = 0;  // at the last sample
};

struct StartFailure {
    std::string reason;
    std::string program_stderr;
};

// Called once the program has settled, with its first process still running: more measuring (idle).
using SettledHook = std::function<void(pid_t)>;

Expected<StartResult, StartFailure> run_start(test::X11Probe& probe, const StartPlan& plan,
                                              const StartTiming& timing, const SettledHook& settled = {});

double median_of(std::vector<double> values);

}  // namespace zelo::bench
