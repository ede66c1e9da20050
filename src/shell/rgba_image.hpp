// An image as the program hands it around: the default window icon and the tray icon.
#pragma once

#include <cstdint>
#include <vector>

namespace zelo::shell {

// Pixels as red, green, blue, alpha bytes, rows from top to bottom.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

}  // namespace zelo::shell
