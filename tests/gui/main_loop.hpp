// Turning the GLib main loop from a test that owns it (in-process backend tests). Test thread only, which is
// the backend's main thread.
#pragma once

#include <gdk/gdk.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>

#include "gui/test_budget.hpp"

namespace zelo::test {

// Runs the main loop until pred holds or the time is up (TIMEOUT, or what is left of the test's budget when
// that is less); says whether it held.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + budget(timeout);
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

// Runs the main loop until it has handled everything it had to do when called: what the X server had sent
// by then (a round trip fetches it) and every source that was ready, including what those scheduled at
// once. A marker for "it would have happened by now" where the reaction lives on this loop; it says nothing
// of other processes.
inline bool settle_loop(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    bool met = true;
    // Twice: what the first pass dispatches may post more.
    for (int pass = 0; pass < 2 && met; ++pass) {
        if (GdkDisplay* display = gdk_display_get_default()) {
            gdk_display_sync(display);
        }
        // Shared with the source, which may outlive a wait that timed out.
        auto idle = std::make_shared<bool>(false);
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer flag) -> gboolean {
                **static_cast<std::shared_ptr<bool>*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<bool>(idle),
            [](gpointer flag) { delete static_cast<std::shared_ptr<bool>*>(flag); });
        met = pump_until([&] { return *idle; }, timeout);
    }
    return met;
}

}  // namespace zelo::test
