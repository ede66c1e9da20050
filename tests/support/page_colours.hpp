// Colours the program's sign-in page paints, as the GUI tests and the bench find them in screenshots: the gold
// "Sign in" button and the page's light and dark backgrounds.
#pragma once

#include <cstdint>

namespace zelo::test {

struct Rgb {
    std::uint8_t r, g, b;
};

inline constexpr Rgb kSignInGold{0xd9, 0xa3, 0x3a};
inline constexpr Rgb kSignInCreamLight{0xfa, 0xf6, 0xee};
inline constexpr Rgb kSignInCreamDark{0x1e, 0x1b, 0x16};

}  // namespace zelo::test
