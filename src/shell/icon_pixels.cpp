/*
 * Pixel steps on 4-byte pixels for reading an icon: spotting one drawn without alpha, taking alpha
 * from its mask, and swapping blue with red.
 */
#include "shell/icon_pixels.hpp"

#include <algorithm>
#include <utility>

namespace zelo::shell {

bool every_alpha_zero(std::span<const std::uint8_t> pixels) {
    // Index 3 is the first alpha byte; an empty buffer returns true.
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        if (pixels[i] != 0) {
            return false;
        }
    }
    return true;
}

void apply_mask_alpha(std::span<std::uint8_t> pixels, std::span<const std::uint8_t> mask) {
    std::size_t count = std::min(pixels.size(), mask.size()) / 4;
    for (std::size_t i = 0; i < count; ++i) {
        pixels[i * 4 + 3] = mask[i * 4] == 0 ? 255 : 0;
    }
}

void bgra_to_rgba(std::span<std::uint8_t> pixels) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        std::swap(pixels[i], pixels[i + 2]);
    }
}

}  // namespace zelo::shell
