// The benches' arithmetic on what they read: wake-ups between two readings of a program's threads, ratios
// paired by round, the "median (min–max)" figures and the /proc field reader.
#include <gtest/gtest.h>

#include "bench/process_memory.hpp"
#include "bench/side_by_side_table.hpp"

namespace zelo::bench {
namespace {

TEST(Figures, WakeUpsCountPerThreadAndNeverWrap) {
    const ThreadReadings before{{{10, "10"}, {"zelo", "zelo", 100}},
                                {{10, "11"}, {"zelo", "gmain", 50}},
                                {{10, "12"}, {"zelo", "pool", 7}}};
    // 11 ended, 13 started, and 12's number was taken by a new thread whose count is lower.
    const ThreadReadings after{{{10, "10"}, {"zelo", "zelo", 130}},
                               {{10, "12"}, {"zelo", "pool", 2}},
                               {{10, "13"}, {"zelo", "worker", 5}}};
    const auto woke = switches_between(before, after);
    const std::map<ThreadKey, unsigned long> expected{{{10, "10"}, 30}, {{10, "12"}, 0}, {{10, "13"}, 5}};
    EXPECT_EQ(woke, expected);
}

TEST(Figures, RatiosPairStartsOfTheSameRound) {
    ModeFigures mode;
    const auto paint = [](double ms) { return std::optional<StartFigures>(StartFigures{ms, 0, 0}); };
    mode.rounds[static_cast<std::size_t>(Contender::Floor)] = {paint(100), paint(200), std::nullopt,
                                                               paint(50)};
    mode.rounds[static_cast<std::size_t>(Contender::Zelo)] = {paint(110), std::nullopt, paint(300),
                                                              paint(100)};
    EXPECT_EQ(paired_ratios(mode, Contender::Floor, &StartFigures::paint_ms),
              (std::vector<double>{1.1, 2.0}));
    // Chromium skipped: no rounds, no ratios.
    EXPECT_TRUE(paired_ratios(mode, Contender::Chromium, &StartFigures::paint_ms).empty());
}

TEST(Figures, MedianAndRange) {
    struct Case {
        std::vector<double> values;
        int decimals;
        std::string expected;
    };
    const Case cases[] = {
        {{1309}, 0, "1309 (1309–1309)"},
        {{3, 1, 2}, 0, "2 (1–3)"},
        {{4, 1, 2, 3}, 1, "2.5 (1.0–4.0)"},  // an even count takes the middle two
        {{}, 0, "—"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(median_and_range(c.values, c.decimals), c.expected) << c.values.size() << " values";
}

TEST(Figures, FieldKbMatchesTheWholeName) {
    const std::string rollup = "Rss:    300 kB\nPss_Anon:    9 kB\nPss:    120 kB\nVmHWM:\t 77 kB\n";
    EXPECT_EQ(field_kb(rollup, "Pss"), 120);
    EXPECT_EQ(field_kb(rollup, "VmHWM"), 77);
    EXPECT_EQ(field_kb(rollup, "Ps"), std::nullopt);
    EXPECT_EQ(field_kb(rollup, "Swap"), std::nullopt);
}

}  // namespace
}  // namespace zelo::bench
