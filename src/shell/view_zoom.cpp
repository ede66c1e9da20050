#include "shell/view_zoom.hpp"

#include <array>

namespace zelo::shell {
namespace {

// The steps browsers use, so that the keys feel the same as there.
constexpr std::array<double, 15> kLevels = {0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0,
                                            1.1,  1.25, 1.5, 1.75, 2.0,  2.5, 3.0};
// Levels closer than this count as the same rung (the engine hands back what it was given, rounded).
constexpr double kSameLevel = 0.005;

}  // namespace

double zoom_level_after(ZoomStep step, double current) {
    switch (step) {
        case ZoomStep::Reset:
            return 1.0;
        case ZoomStep::In:
            for (double level : kLevels) {
                if (level > current + kSameLevel) {
                    return level;
                }
            }
            return current;
        case ZoomStep::Out:
            for (auto it = kLevels.rbegin(); it != kLevels.rend(); ++it) {
                if (*it < current - kSameLevel) {
                    return *it;
                }
            }
            return current;
    }
    return 1.0;
}

}  // namespace zelo::shell
