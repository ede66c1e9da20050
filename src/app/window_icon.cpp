/*
 * Loads the default window icon at a size taken from the system metrics.
 */
#include "app/window_icon.hpp"

#include <utility>

namespace zelo::app {

std::uint32_t icon_dimension(int metric) {
    // For example, 48 stays 48, and 0 or -1 gives 32.
    return metric > 0 ? static_cast<std::uint32_t>(metric) : 32;
}

std::optional<shell::RgbaImage> load_default_window_icon(const IconSource& source) {
    if (!source.read) {
        return std::nullopt;
    }
    auto image = source.read(icon_dimension(source.metric_width), icon_dimension(source.metric_height));
    // The reader's error text is dropped.
    if (!image) {
        return std::nullopt;
    }
    return std::move(*image);
}

}  // namespace zelo::app
