/*
 * Turns the per-round start figures of each cache mode into Markdown tables. Each row has one
 * column per contender, with the median and range of the rounds that contender finished, followed
 * by the Z/F and Z/C ratios paired round by round. values_of drops only a contender's own failed
 * rounds, while paired_ratios keeps a round only when both starts have figures, so the two kinds
 * of column can rest on different numbers of rounds.
 */
#include "bench/side_by_side_table.hpp"

#include <algorithm>
#include <cstdio>

#include "bench/start_runner.hpp"

namespace zelo::bench {
namespace {

using Field = double StartFigures::*;

// One table row: its label, the StartFigures member it reads from every round, and its number of
// decimals.
struct Row {
    const char* label;
    Field field;
    int decimals;
};
constexpr std::array<Row, 3> kRows{{{"start → page painted (ms)", &StartFigures::paint_ms, 0},
                                    {"peak PSS, all processes (MiB)", &StartFigures::peak_pss_mib, 0},
                                    {"settled PSS, all processes (MiB)", &StartFigures::settled_pss_mib, 0}}};

// This relies on the enum's order (Floor 0, Zelo 1, Chromium 2) matching the order of
// ModeFigures::rounds.
std::size_t index_of(Contender contender) {
    return static_cast<std::size_t>(contender);
}

std::vector<double> values_of(const std::vector<std::optional<StartFigures>>& rounds, Field field) {
    std::vector<double> values;
    for (const auto& figures : rounds) {
        if (figures)
            values.push_back((*figures).*field);
    }
    return values;
}

// "2/3" of the rounds; a program that was not run at all has no rounds.
std::string counted(const std::vector<std::optional<StartFigures>>& rounds) {
    // An empty list means the contender was never run, which is told apart from "0/5".
    if (rounds.empty())
        return "skipped";
    const auto ok = std::count_if(rounds.begin(), rounds.end(), [](const auto& f) { return f.has_value(); });
    return std::to_string(ok) + "/" + std::to_string(rounds.size());
}

}  // namespace

std::vector<double> paired_ratios(const ModeFigures& mode, Contender other, Field field) {
    const auto& zelo = mode.rounds[index_of(Contender::Zelo)];
    const auto& others = mode.rounds[index_of(other)];
    std::vector<double> ratios;
    // Round i of one contender is paired only with round i of the other, and the loop stops at the
    // shorter list.
    for (std::size_t round = 0; round < std::min(zelo.size(), others.size()); ++round) {
        // A zero figure on the other side is skipped instead of dividing by it; Z 900 ms over F
        // 600 ms gives 1.5.
        if (zelo[round] && others[round] && (*others[round]).*field > 0)
            ratios.push_back((*zelo[round]).*field / ((*others[round]).*field));
    }
    return ratios;
}

const char* letter_of(Contender contender) {
    switch (contender) {
        case Contender::Floor:
            return "F";
        case Contender::Zelo:
            return "Z";
        case Contender::Chromium:
            return "C";
    }
    // Reached only for a value outside the enum's three cases.
    return "?";
}

std::string median_and_range(const std::vector<double>& values, int decimals) {
    if (values.empty())
        return "—";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    // median_of sorts its own copy, so VALUES keeps its order.
    std::snprintf(text, sizeof text, "%.*f (%.*f–%.*f)", decimals, median_of(values), decimals, *low,
                  decimals, *high);
    return text;
}

void print_side_by_side(const std::vector<ModeFigures>& modes) {
    for (const auto& mode : modes) {
        std::printf("\n| %s | F | Z | C | Z/F | Z/C |\n|---|---|---|---|---|---|\n", mode.title.c_str());
        for (const auto& row : kRows) {
            std::printf("| %s |", row.label);
            // kContenders gives the same F, Z, C order as the header printed above.
            for (const Contender contender : kContenders)
                std::printf(" %s |", median_and_range(values_of(mode.rounds[index_of(contender)], row.field),
                                                      row.decimals)
                                         .c_str());
            for (const Contender other : {Contender::Floor, Contender::Chromium})
                std::printf(" %s |", median_and_range(paired_ratios(mode, other, row.field), 2).c_str());
            std::printf("\n");
        }
        std::printf("| starts that painted | %s | %s | %s | | |\n",
                    counted(mode.rounds[index_of(Contender::Floor)]).c_str(),
                    counted(mode.rounds[index_of(Contender::Zelo)]).c_str(),
                    counted(mode.rounds[index_of(Contender::Chromium)]).c_str());
    }
    // Flushing makes the tables appear at once when stdout is a pipe.
    std::fflush(stdout);
}

}  // namespace zelo::bench
