/*
 * Reports a fatal message on standard error, then exits with 101.
 */
#include "base/fatal.hpp"

#include <cstdlib>

#include "base/diag.hpp"

namespace zelo {

void stop_process(std::string_view message) {
    diag_line(message);
    std::_Exit(kFailureExitCode);
}

}  // namespace zelo
