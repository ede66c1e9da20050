// Notifications benchmark: the CPU time of one poller pass over a full answer of 30 rows, without the
// network: reading the answer, the rows and the agent on screen, and recording the batch. A stand-alone
// program that prints figures and judges nothing; tools/bench.sh runs it, CI does not.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"
#include "notify/notification_rows.hpp"
#include "notify/notification_state.hpp"
#include "notify/notifications_query.hpp"

namespace zelo::bench {
namespace {

using nlohmann::json;

constexpr int kRows = 30;
constexpr int kPasses = 2000;

// 30 rows shaped like the database's, newest first.
std::string full_answer() {
    json rows = json::array();
    for (int i = 0; i < kRows; ++i) {
        const std::string id = "Nf3kq8ZpXw2LmT7v" + std::to_string(1000 + i);
        json fields = {
            {"agentId", {{"stringValue", "agent-" + std::to_string(i % 4)}}},
            {"agentName", {{"stringValue", "Research agent " + std::to_string(i % 4)}}},
            {"projectSlug", {{"stringValue", "launch-plan"}}},
            {"message",
             {{"stringValue", "Finished step " + std::to_string(i) +
                                  " of the plan and wrote a summary "
                                  "of what it found, with links to the sources it read."}}},
            {"read", {{"booleanValue", i % 3 == 0}}},
            {"createdAt", {{"timestampValue", "2026-12-14T03:" + std::to_string(10 + i) + ":05.123456Z"}}},
        };
        rows.push_back({{"document",
                         {{"name",
                           "projects/zelo-prod/databases/(default)/documents/notifications/"
                           "u1Xk9aQ2b7Vd3Fh6Jm0Pq4Rs8Tw5/items/" +
                               id},
                          {"fields", fields},
                          {"createTime", "2026-12-14T03:10:05.123456Z"},
                          {"updateTime", "2026-12-14T03:10:05.123456Z"}}},
                        {"readTime", "2026-12-14T03:45:00.000000Z"}});
    }
    return write_json(rows);
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace
}  // namespace zelo::bench

int main() {
    using namespace zelo;
    const std::string body = bench::full_answer();
    const auto page = parse_url("https://app.zelo.test/agents/agent-1?session=agent:agent-1:c42");
    std::vector<double> micros;
    micros.reserve(bench::kPasses);
    std::size_t toasts = 0;
    for (int pass = 0; pass < bench::kPasses; ++pass) {
        // Every other pass is the first for its user, so half the passes select toasts and half find all
        // seen.
        notify::NotificationState state;
        notify::adopt_owner(state, "u1Xk9aQ2b7Vd3Fh6Jm0Pq4Rs8Tw5", pass % 2 == 0 ? 0 : 1'800'000'000);
        const double start = bench::thread_cpu_seconds();
        auto documents = notify::read_query_answer(200, body);
        std::vector<notify::NotificationItem> batch;
        for (const auto& document : *documents) {
            if (auto item = notify::parse_notification_row(document)) {
                batch.push_back(std::move(*item));
            }
        }
        const auto agent = notify::agent_on_screen(page ? std::optional<Url>(*page) : std::nullopt);
        toasts += notify::accept_batch(state, batch, true, agent).size();
        micros.push_back((bench::thread_cpu_seconds() - start) * 1e6);
    }
    std::sort(micros.begin(), micros.end());
    std::printf("one pass over %d rows (%zu answer bytes), without the network, %d passes:\n", bench::kRows,
                body.size(), bench::kPasses);
    std::printf(
        "  CPU time: median %.1f us, 90th percentile %.1f us, max %.1f us (goal: well under 1000 us)\n",
        micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros.back());
    std::printf("  toasts selected: %zu\n", toasts);
    return 0;
}
