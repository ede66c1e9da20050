// The default window icon, read the way the program reads it: from icon group 32512 of the running
// executable. Each test program carries one kind of icon there (ZELO_TEST_ICON names it) and checks what the
// loader makes of it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/window_icon.hpp"
#include "shell/win/win_icon.hpp"

namespace zelo {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

struct Expectation {
    std::string_view icon;
    // The loader's refusal, or the RGBA pixel at (x, y) of the 32 x 32 image.
    std::optional<std::string_view> error;
    std::function<Pixel(std::uint32_t x, std::uint32_t y)> pixel;
};

const Expectation kExpectations[] = {
    // The group also holds a 16 x 16 blue image: the system's 32 x 32 size picks the red one.
    {"red", std::nullopt,
     [](std::uint32_t, std::uint32_t) {
         return Pixel{255, 0, 0, 255};
     }},
    // Alpha 0 everywhere: the mask decides, opaque where it is 0 (the top half).
    {"mask", std::nullopt,
     [](std::uint32_t, std::uint32_t y) {
         return Pixel{0, 255, 0, std::uint8_t(y < 16 ? 255 : 0)};
     }},
    // Some alpha is set: it stays as drawn, although the mask says transparent everywhere.
    {"alpha", std::nullopt,
     [](std::uint32_t x, std::uint32_t) {
         return Pixel{200, 0, 0, std::uint8_t(x < 16 ? 128 : 0)};
     }},
    {"mono", "monochrome icons are not supported", nullptr},
    {"none", "no icon resource 32512", nullptr},
};

const Expectation& expectation_for_this_program() {
    for (const auto& expectation : kExpectations) {
        if (expectation.icon == ZELO_TEST_ICON) {
            return expectation;
        }
    }
    throw std::logic_error("no expectation for the icon " ZELO_TEST_ICON);
}

app::IconSource windows_icon_source() {
    const auto metrics = shell::win::system_icon_metrics();
    return {metrics.width, metrics.height, shell::win::read_icon_resource};
}

TEST(DefaultWindowIcon, ReadsTheIconThisProgramCarries) {
    SCOPED_TRACE("icon " ZELO_TEST_ICON);
    const Expectation& expected = expectation_for_this_program();
    ASSERT_EQ(shell::win::system_icon_metrics().width, 32);
    ASSERT_EQ(shell::win::system_icon_metrics().height, 32);

    const auto icon = app::load_default_window_icon(windows_icon_source());
    if (expected.error) {
        EXPECT_FALSE(icon.has_value());
        const auto read = shell::win::read_icon_resource(32, 32);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().substr(0, expected.error->size()), *expected.error);
        return;
    }
    ASSERT_TRUE(icon.has_value());
    ASSERT_EQ(icon->width, 32u);
    ASSERT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 4096u);
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            const std::size_t at = (y * 32 + x) * 4;
            const Pixel actual{icon->rgba[at], icon->rgba[at + 1], icon->rgba[at + 2], icon->rgba[at + 3]};
            ASSERT_EQ(actual, expected.pixel(x, y)) << "at " << x << ", " << y;
        }
    }
}

}  // namespace
}  // namespace zelo
