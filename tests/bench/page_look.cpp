#include "bench/page_look.hpp"

#include <cstddef>
#include <cstdint>

#include "support/page_colours.hpp"

namespace zelo::bench {
namespace {

using test::Rgb;
constexpr Rgb kGold = test::kSignInGold;
constexpr Rgb kCream = test::kSignInCreamLight;
constexpr Rgb kWhite{0xff, 0xff, 0xff};
constexpr Rgb kStrong{0x1e, 0x1b, 0x16};
constexpr int kColourTolerance = 6;
// Smaller windows titled "Zelo" are not the page: GTK's 10 x 10 client leader, and the tray icon's window
// (its tooltip is its title), which is a top-level window until the tray embeds it.
constexpr int kMinWindowSide = 100;

constexpr std::size_t kMinGoldPixels = 5000;
constexpr std::size_t kMinCreamPixels = 20000;
// The dashboard's card is at least 420 px high and most of 960 px wide; its two dark buttons are 38 px high.
constexpr std::size_t kMinCardPixels = 150000;
constexpr std::size_t kMinStrongPixels = 3000;
constexpr std::size_t kMaxDashboardGoldPixels = 200;

std::size_t pixels_near(const test::Image& image, Rgb colour) {
    return test::count_pixels_near(image, colour.r, colour.g, colour.b, kColourTolerance);
}

}  // namespace

bool shows(const test::Image& image, PageLook look) {
    switch (look) {
        case PageLook::SignIn:
            return pixels_near(image, kGold) > kMinGoldPixels && pixels_near(image, kCream) > kMinCreamPixels;
        case PageLook::Dashboard:
            return pixels_near(image, kWhite) > kMinCardPixels &&
                   pixels_near(image, kStrong) > kMinStrongPixels &&
                   pixels_near(image, kGold) < kMaxDashboardGoldPixels;
    }
    return false;
}

std::optional<test::WindowId> shown_main_window(test::X11Probe& probe, pid_t pid) {
    const auto windows = probe.find_windows_by_name("Zelo", test::WindowFilter::of_process(pid));
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const auto geometry = probe.geometry(*it);
        if (geometry && geometry->width >= kMinWindowSide && geometry->height >= kMinWindowSide &&
            probe.is_viewable(*it))
            return *it;
    }
    return std::nullopt;
}

}  // namespace zelo::bench
