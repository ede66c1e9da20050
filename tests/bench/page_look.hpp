// How the benchmarks see that a program's window shows its page: the main window found by title and owner,
// and the page recognised by its pixels. Used from the bench's one thread with its X11 probe.
#pragma once

#include <sys/types.h>

#include <optional>

#include "support/x11_probe.hpp"

namespace zelo::bench {

enum class PageLook {
    // The sign-in page as the GUI tests recognise it: enough of the gold "Sign in" button and of the light
    // cream background. Zelo's window is cream all over from the moment it is mapped; the gold comes only
    // with the page.
    SignIn,
    // The stand-in dashboard: its big white card and its two near-black buttons ("Connect", "Add a
    // notification"), and no gold, the sign-in page's own colour.
    Dashboard,
};

bool shows(const test::Image& image, PageLook look);

// The topmost viewable window titled "Zelo" that PID made, leaving out small windows that carry the title
// too (GTK's client leader, the tray icon) and windows a program makes and drops while it starts.
std::optional<test::WindowId> shown_main_window(test::X11Probe& probe, pid_t pid);

}  // namespace zelo::bench
