// Zoom levels of a web view that the zoom keys step through. Pure; any thread.
#pragma once

namespace zelo::shell {

enum class ZoomStep { In, Out, Reset };

// The level after one step from CURRENT (1.0 is the page's own size): the next larger or smaller rung of a
// fixed ladder from 25 % to 300 %; past the ladder's end in the step's direction the level stays. Reset gives
// 1.0. A level between two rungs (set elsewhere) moves to the nearest rung in the step's direction.
double zoom_level_after(ZoomStep step, double current);

}  // namespace zelo::shell
