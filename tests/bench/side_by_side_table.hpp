// The side-by-side figures of the start-up benchmark, gathered round by round and printed as Markdown tables
// that paste into a note as they are. Filled and printed on the bench's one thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zelo::bench {

// The three programs compared; the order is the tables' column order.
enum class Contender { Floor, Zelo, Chromium };
constexpr std::array<Contender, 3> kContenders{Contender::Floor, Contender::Zelo, Contender::Chromium};
const char* letter_of(Contender contender);  // "F", "Z", "C"

struct StartFigures {
    double paint_ms = 0;
    double peak_pss_mib = 0;
    double settled_pss_mib = 0;
};

// One cache mode's starts: per contender, one entry per round (nullopt where that start failed or was
// skipped), so that ratios pair starts of the same round.
struct ModeFigures {
    std::string title;  // "warm shader cache", ...
    std::array<std::vector<std::optional<StartFigures>>, 3> rounds;
};

// Z's figure over OTHER's, one ratio per round in which both painted: a failed start drops its round only.
std::vector<double> paired_ratios(const ModeFigures& mode, Contender other, double StartFigures::*field);

// Per mode: paint, peak and settled PSS as median (min–max) for F, Z and C, and the paired ratios Z/F and
// Z/C (one ratio per round, then their median and min–max).
void print_side_by_side(const std::vector<ModeFigures>& modes);

// "1309 (1250–1400)": median and range of VALUES with DECIMALS decimals; "—" without values.
std::string median_and_range(const std::vector<double>& values, int decimals);

}  // namespace zelo::bench
