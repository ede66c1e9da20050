// Diagnostic lines on standard error: "[zelo] " + text + "\n", written with one write() so that lines
// from different threads never interleave. Callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelo {

// Writes "[zelo] {text}\n" to standard error in a single system call.
void diag_line(std::string_view text);

// Formats the line exactly as diag_line writes it (without writing it).
std::string format_diag_line(std::string_view text);

}  // namespace zelo
