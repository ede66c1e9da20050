// The program's own icon resource (group 32512, the one Windows itself uses for an application's windows)
// read as RGBA pixels for the default window icon. Any thread; the icon handle and its bitmaps never leave a
// call.
#pragma once

#include <cstdint>
#include <string>

#include "base/expected.hpp"
#include "shell/rgba_image.hpp"

namespace zelo::shell::win {

inline constexpr int kDefaultIconResource = 32512;

// The system's icon size, SM_CXICON by SM_CYICON.
struct IconMetrics {
    int width = 0;
    int height = 0;
};
IconMetrics system_icon_metrics();

// Loads icon resource 32512 of the running executable at width x height and returns its pixels. An icon drawn
// without alpha takes its transparency from its mask; a monochrome icon is refused with "monochrome icons are
// not supported".
Expected<RgbaImage, std::string> read_icon_resource(std::uint32_t width, std::uint32_t height);

}  // namespace zelo::shell::win
