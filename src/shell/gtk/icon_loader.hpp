// Decodes the program's own icon images (PNG bytes compiled into it) into RGBA pixels at a requested size.
// Any thread: it touches no display state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "shell/app_context.hpp"

namespace zelo::gtk {

struct PngImage {
    int size = 0;  // pixels per side
    std::span<const std::uint8_t> bytes;
};

// Picks the smallest image at least as large as the request (else the largest), decodes it and scales it.
Expected<shell::RgbaImage, std::string> load_icon_from_pngs(std::span<const PngImage> images,
                                                            std::uint32_t width, std::uint32_t height);

}  // namespace zelo::gtk
