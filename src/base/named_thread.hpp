// Running a body on a thread of its own with a chosen name and stack size, and waiting for it.
// Callable from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zelo {

// Starts body on a new thread named `name` (cut to the system's 15 characters) with a stack of stack_size
// bytes, then joins it. The error is the system's reason when the thread cannot be created.
Expected<void, std::string> run_on_named_thread(std::string_view name, std::size_t stack_size,
                                                std::function<void()> body);

}  // namespace zelo
