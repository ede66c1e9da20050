/*
 * Reads a program's processes out of /proc: which pids belong to it, how much memory they hold,
 * whether they have ended, and how often and how long their threads ran. Each reading opens one
 * /proc file with read_text, then takes a "Name: number" line with field_kb or a stat field after
 * the command name with stat_fields. program_processes gathers the pids that summed_pss,
 * read_threads and wait_until_ended then take. switches_between subtracts two read_threads results
 * taken before and after a wait. Calls share no state, and a process that is gone shows up as an
 * unreadable file, not as an error.
 */
#include "bench/process_memory.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"

namespace zelo::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Numeric entries of /proc: the live processes.
std::vector<pid_t> all_processes() {
    // If /proc cannot be opened, the error code is set and the list comes back empty instead of
    // the constructor throwing.
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        // Keeps only all-digit names, so "1234" is taken while "self" and other non-process
        // entries are skipped.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

bool command_line_holds(pid_t pid, std::string_view marker) {
    // The command line is one text with its arguments joined, so the marker is found inside any
    // argument; an unreadable file gives false.
    const auto cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline && cmdline->find(marker) != std::string::npos;
}

// Fields of /proc/PID/stat after the parenthesised name (which may hold spaces): field 3 (state) first.
std::vector<std::string> stat_fields(const std::string& stat) {
    std::vector<std::string> fields;
    // The last ')' is taken because the name itself may hold one: "42 (a) b) S 1" gives fields
    // "S", "1".
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    while (rest >> field)
        fields.push_back(field);
    return fields;
}

}  // namespace

std::optional<std::string> read_text(const fs::path& path) {
    // Binary mode passes the bytes through unchanged, NUL separators included.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    // Streaming the buffer reads the whole file without relying on its reported size.
    text << in.rdbuf();
    return text.str();
}

std::optional<long> field_kb(const std::string& text, std::string_view name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The name must fill the line's start and be followed directly by a colon, and the line
        // must hold at least one more character.
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            // For "VmRSS:   5120 kB", >> skips the spaces, reads 5120 and stops at " kB".
            std::istringstream rest(line.substr(name.size() + 1));
            long value = 0;
            // A matching line without a number is passed over and the search goes on.
            if (rest >> value)
                return value;
        }
    }
    return std::nullopt;
}

std::optional<ProcessMemory> read_memory(pid_t pid) {
    const fs::path folder = "/proc/" + std::to_string(pid);
    // A missing status file means the process is already gone.
    const auto status = read_text(folder / "status");
    if (!status)
        return std::nullopt;
    const auto peak = field_kb(*status, "VmHWM");
    const auto rss = field_kb(*status, "VmRSS");
    if (!peak || !rss)
        return std::nullopt;
    // pss_kb stays nullopt when smaps_rollup cannot be read; peak and RSS are still returned.
    ProcessMemory memory{pid, test::program_name(pid), *peak, *rss, std::nullopt};
    if (auto rollup = read_text(folder / "smaps_rollup"))
        memory.pss_kb = field_kb(*rollup, "Pss");
    return memory;
}

std::vector<pid_t> program_processes(pid_t root, std::string_view marker) {
    // The root goes in first, so callers can rely on pids[0].
    std::vector<pid_t> pids{root};
    for (const pid_t descendant : test::descendants(root))
        pids.push_back(descendant);
    if (marker.empty())
        return pids;
    const pid_t self = ::getpid();
    for (const pid_t pid : all_processes()) {
        // Skips the bench itself and pids already listed, so no process is counted twice.
        if (pid != self && std::find(pids.begin(), pids.end(), pid) == pids.end() &&
            command_line_holds(pid, marker))
            pids.push_back(pid);
    }
    return pids;
}

PssTotal summed_pss(const std::vector<pid_t>& pids) {
    PssTotal total;
    for (const pid_t pid : pids) {
        const fs::path folder = "/proc/" + std::to_string(pid);
        const auto rollup = read_text(folder / "smaps_rollup");
        // A process whose PSS cannot be read adds nothing; the total stays complete only if that
        // process has ended by now.
        const auto pss = rollup ? field_kb(*rollup, "Pss") : std::nullopt;
        if (pss)
            total.kb += *pss;
        else if (!has_ended(pid))
            total.complete = false;
    }
    return total;
}

bool has_ended(pid_t pid) {
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // A stat file that cannot be read means the pid is gone, which counts as ended.
    if (!stat)
        return true;
    const auto fields = stat_fields(*stat);
    // "Z" is a zombie: it has exited but is not yet reaped. No ')' in the text yields no fields,
    // which counts as live.
    return !fields.empty() && fields[0] == "Z";
}

void wait_until_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Polls every 10 ms and gives up silently at the deadline; an empty list returns at once.
    while (!std::all_of(pids.begin(), pids.end(), has_ended) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void kill_marked(std::string_view marker) {
    const pid_t self = ::getpid();
    for (const pid_t pid : all_processes()) {
        if (pid != self && command_line_holds(pid, marker))
            ::kill(pid, SIGKILL);
    }
}

ThreadReadings read_threads(const std::vector<pid_t>& pids) {
    ThreadReadings readings;
    for (const pid_t pid : pids) {
        const fs::path process = "/proc/" + std::to_string(pid);
        const std::string program = test::program_name(pid);
        std::error_code error;
        // Each entry is one thread, named by its tid; a process that is gone yields no entries.
        for (const auto& task : fs::directory_iterator(process / "task", error)) {
            const auto status = read_text(task.path() / "status");
            auto name = read_text(task.path() / "comm");
            // A thread that ended between listing and reading is left out.
            if (!status || !name)
                continue;
            while (!name->empty() && name->back() == '\n')
                name->pop_back();
            unsigned long switches = 0;
            // field_kb only reads the leading number, so it serves counts too: 40 voluntary plus 2
            // nonvoluntary gives 42. A missing line counts as 0.
            for (const std::string_view key : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"})
                switches += static_cast<unsigned long>(field_kb(*status, key).value_or(0));
            readings[{pid, task.path().filename().string()}] = {program, *name, switches};
        }
    }
    return readings;
}

std::map<ThreadKey, unsigned long> switches_between(const ThreadReadings& before,
                                                    const ThreadReadings& after) {
    std::map<ThreadKey, unsigned long> woke;
    for (const auto& [key, reading] : after) {
        const auto earlier = before.find(key);
        const unsigned long from = earlier == before.end() ? 0 : earlier->second.switches;
        // A count lower than before yields 0 instead of wrapping around in the unsigned
        // subtraction.
        woke[key] = reading.switches >= from ? reading.switches - from : 0;
    }
    return woke;
}

std::optional<double> cpu_ms(pid_t pid) {
    // utime and stime (fields 14 and 15) of the process's own stat count every thread, ended ones too.
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    const auto fields = stat_fields(*stat);
    if (fields.size() < 13)
        return std::nullopt;
    // fields[0] is stat field 3, so field n sits at index n-3. The size check of 13 makes index 12
    // valid. At 100 ticks a second, 250 ticks give 2500 ms.
    const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace zelo::bench
