// The default window icon: the platform reads the program's icon resource, these steps make RGBA pixels of
// it. Pure functions and one loader that runs on the start-up thread.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/window_icon.hpp is private to the app layer"
#endif

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/expected.hpp"
#include "shell/app_context.hpp"

namespace zelo::app {

// The icon's side from a system metric; a metric of 0 or below (unknown) gives 32.
std::uint32_t icon_dimension(int metric);

// True when every 4-byte pixel has alpha (its fourth byte) 0: the icon then keeps its transparency in its
// mask.
bool every_alpha_zero(std::span<const std::uint8_t> pixels);

// Alpha from the mask: 255 where the mask pixel's first byte is 0, else 0, for the pixels both buffers hold.
void apply_mask_alpha(std::span<std::uint8_t> pixels, std::span<const std::uint8_t> mask);

// Blue-green-red-alpha to red-green-blue-alpha, in place.
void bgra_to_rgba(std::span<std::uint8_t> pixels);

// What the platform reports: the system's icon metrics (0 or below when it has none) and its resource reader,
// which answers RGBA pixels of the requested size or why it could not.
struct IconSource {
    int metric_width = 0;
    int metric_height = 0;
    std::function<Expected<shell::RgbaImage, std::string>(std::uint32_t width, std::uint32_t height)> read;
};

// The default window icon, or nothing when the platform cannot give one (silently: no icon is not an error).
std::optional<shell::RgbaImage> load_default_window_icon(const IconSource& source);

}  // namespace zelo::app
