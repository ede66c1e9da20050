// Result type of the whole program: a value or a small domain error, never an exception.
// Header-only; usable from any thread.
#pragma once

#include <tl/expected.hpp>

namespace zelo {

template <class T, class E>
using Expected = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace zelo
