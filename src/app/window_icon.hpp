// The default window icon: the platform reads the program's icon resource at the size the system asks for.
// One loader that runs on the start-up thread.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/window_icon.hpp is private to the app layer"
#endif

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "shell/rgba_image.hpp"

namespace zelo::app {

// The icon's side from a system metric; a metric of 0 or below (unknown) gives 32.
std::uint32_t icon_dimension(int metric);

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
