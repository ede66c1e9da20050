// Turning the GLib main loop from a test that owns it (in-process backend tests). Test thread only, which is
// the backend's main thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace zelo::test {

// Runs the main loop until pred holds or the time is up; says whether it held.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A ticking source, so that an idle loop still wakes up to look at the clock.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = pred();
    while (!met && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        met = pred();
    }
    g_source_remove(tick);
    return met;
}

inline void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

}  // namespace zelo::test
