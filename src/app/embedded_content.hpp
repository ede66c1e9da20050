// The sign-in page set and the application's icon pictures as compiled into the program; their data is
// generated at build time by tools/embed from web/ and icons/. Any thread; the data lives in the program
// image.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/embedded_content.hpp is private to the app layer"
#endif

#include <cstdint>
#include <span>

#include "shell/embedded_pages.hpp"

namespace zelo::app {

// One icon picture: a square PNG of `size` x `size` pixels, stored as it is (PNG is compressed already).
struct IconPng {
    int size;
    std::span<const std::uint8_t> png;
};

// "/signin.js", "/signin.css", "/index.html" and "/logo.png" in that order, with the script's hash source as
// the one hash common to every page.
shell::EmbeddedPages create_embedded_pages();

// The built-in icon pictures, smallest first: 32, 128 and 256 pixels.
std::span<const IconPng> builtin_icon_pngs();

}  // namespace zelo::app
