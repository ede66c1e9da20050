#include "base/diag.hpp"

#include <unistd.h>
#include <cerrno>

namespace zelo {

std::string format_diag_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 8);
    line.append("[zelo] ").append(text).push_back('\n');
    return line;
}

void diag_line(std::string_view text) {
    const std::string line = format_diag_line(text);
    // One write keeps the line whole; a short write only happens for very long lines or a full pipe,
    // and then the rest follows at once.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace zelo
