// One time budget for all the waits of a GUI test, ending before ctest stops the test (TIMEOUT 120 in
// tests/gui/CMakeLists.txt), so that a slow run ends with the failing wait's own report rather than a kill
// that says nothing. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace zelo::test {

inline constexpr std::chrono::seconds kTestBudget{105};

// What is left of the running test's budget, which starts at the first call in that test (ctest runs each
// test in a process of its own; a child process without a test has one budget).
inline std::chrono::milliseconds time_left() {
    static const testing::TestInfo* test = nullptr;
    static std::chrono::steady_clock::time_point deadline;
    static bool first = true;
    const auto now = std::chrono::steady_clock::now();
    const auto* current = testing::UnitTest::GetInstance()->current_test_info();
    if (first || current != test) {
        first = false;
        test = current;
        deadline = now + kTestBudget;
    }
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                    std::chrono::milliseconds::zero());
}

// WANTED, or what is left of the budget when that is less; says so once when the budget is gone, so that
// the waits that fail after that are read as cut short.
inline std::chrono::milliseconds budget(std::chrono::milliseconds wanted) {
    const auto left = time_left();
    static bool told = false;
    if (left == std::chrono::milliseconds::zero() && !told) {
        told = true;
        std::fprintf(stderr, "[test] the test's %lld s for waits are used up: later waits end at once\n",
                     static_cast<long long>(kTestBudget.count()));
    }
    return std::min(wanted, left);
}

}  // namespace zelo::test
