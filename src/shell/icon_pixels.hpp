// Pixel steps of reading an icon resource: Windows hands out an icon's colour image as blue-green-red-alpha,
// and an icon drawn without alpha keeps its transparency in a separate mask. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace zelo::shell {

// True when every 4-byte pixel has alpha (its fourth byte) 0: the icon then keeps its transparency in its
// mask.
bool every_alpha_zero(std::span<const std::uint8_t> pixels);

// Alpha from the mask: 255 where the mask pixel's first byte is 0, else 0, for the pixels both buffers hold.
void apply_mask_alpha(std::span<std::uint8_t> pixels, std::span<const std::uint8_t> mask);

// Blue-green-red-alpha to red-green-blue-alpha, in place.
void bgra_to_rgba(std::span<std::uint8_t> pixels);

}  // namespace zelo::shell
