// What the benchmarks read about a program's processes from /proc: which processes belong to it, their
// memory (peak RSS, RSS, PSS) and how often and how long their threads ran. Plain functions, any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelo::bench {

std::optional<std::string> read_text(const std::filesystem::path& path);

// The number of a "Name:   123 kB" line; the name must match up to its colon (Pss, not Pss_Anon).
std::optional<long> field_kb(const std::string& text, std::string_view name);

// What one process held: VmHWM and VmRSS from /proc/PID/status, PSS from /proc/PID/smaps_rollup.
struct ProcessMemory {
    pid_t pid = 0;
    std::string name;
    long peak_rss_kb = 0;
    long rss_kb = 0;
    std::optional<long> pss_kb;
};

// Nullopt once the process has ended: a zombie's status has no memory lines.
std::optional<ProcessMemory> read_memory(pid_t pid);

// The program started as ROOT: ROOT, its live descendants, and (MARKER not empty) every process whose
// command line holds MARKER, which finds helpers that left the tree (a crash handler that forked twice and
// was handed to another reaper). ROOT comes first.
std::vector<pid_t> program_processes(pid_t root, std::string_view marker);

// PSS summed over PIDS; complete is false when a live process's smaps_rollup could not be read.
struct PssTotal {
    long kb = 0;
    bool complete = true;
};
PssTotal summed_pss(const std::vector<pid_t>& pids);

bool has_ended(pid_t pid);

// Waits up to TIMEOUT until every one of PIDS has ended (or is a zombie).
void wait_until_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout);

// SIGKILL to every live process whose command line holds MARKER: helpers that left the program's process
// group would otherwise outlive it. MARKER must be unique to the run (a fresh temporary folder).
void kill_marked(std::string_view marker);

// One thread's context switches so far: each one is the thread going to sleep or being put aside, so between
// two readings they count its wake-ups (at least).
struct ThreadKey {
    pid_t pid = 0;
    std::string tid;
    bool operator<(const ThreadKey& other) const {
        return pid != other.pid ? pid < other.pid : tid < other.tid;
    }
    bool operator==(const ThreadKey& other) const { return pid == other.pid && tid == other.tid; }
};
struct ThreadReading {
    std::string process;  // test::program_name of its process
    std::string thread;   // its comm
    unsigned long switches = 0;
};
using ThreadReadings = std::map<ThreadKey, ThreadReading>;

// Every thread of PIDS.
ThreadReadings read_threads(const std::vector<pid_t>& pids);

// Wake-ups between two readings, per thread of AFTER: a thread that started in between counts from 0, one
// that ended is left out (its count is gone with it).
std::map<ThreadKey, unsigned long> switches_between(const ThreadReadings& before,
                                                    const ThreadReadings& after);

// CPU time (user + system) of every thread the process ever had, ended ones too.
std::optional<double> cpu_ms(pid_t pid);

}  // namespace zelo::bench
