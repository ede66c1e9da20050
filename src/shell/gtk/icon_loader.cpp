/*
 * Decodes one of the program's compiled-in PNG icons into RGBA pixels at the requested size. The
 * chosen image goes through a GdkPixbuf loader, gains an alpha channel and is scaled, and its rows
 * are then copied out without the pixbuf's row padding.
 */
#include "shell/gtk/icon_loader.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

#include "shell/gtk/gobject_ptr.hpp"

namespace zelo::gtk {

Expected<shell::RgbaImage, std::string> load_icon_from_pngs(std::span<const PngImage> images,
                                                            std::uint32_t width, std::uint32_t height) {
    if (images.empty() || width == 0 || height == 0) {
        return make_unexpected(std::string("no icon image"));
    }
    // The longer side of the request decides the choice; a 24x16 request wants 24.
    auto wanted = static_cast<int>(std::max(width, height));
    const PngImage* chosen = nullptr;
    // First pass: the smallest image of at least that size. With sizes 16, 32 and 64 and 24
    // wanted, this picks 32.
    for (const auto& image : images) {
        if (image.size >= wanted && (chosen == nullptr || image.size < chosen->size)) {
            chosen = &image;
        }
    }
    // Changes the choice only when nothing was large enough: it then takes the largest. With sizes
    // 16 and 32 and 48 wanted, it ends at 32.
    for (const auto& image : images) {
        if (chosen == nullptr || (chosen->size < wanted && image.size > chosen->size)) {
            chosen = &image;
        }
    }

    auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GErrorPtr error;
    if (!loader ||
        !gdk_pixbuf_loader_write(loader.get(), chosen->bytes.data(), chosen->bytes.size(), error.out()) ||
        !gdk_pixbuf_loader_close(loader.get(), error.out())) {
        return make_unexpected("icon image unreadable: " + error.message());
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (decoded == nullptr) {
        return make_unexpected(std::string("icon image unreadable"));
    }
    // Adding alpha gives four bytes per pixel, which the row copy below relies on.
    auto with_alpha = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    auto scaled = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(
        with_alpha.get(), static_cast<int>(width), static_cast<int>(height), GDK_INTERP_HYPER));
    if (!scaled) {
        return make_unexpected(std::string("icon image could not be scaled"));
    }

    shell::RgbaImage image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
    // A row may be padded past width times four bytes, so each row is copied on its own.
    auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(scaled.get()));
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(image.rgba.data() + static_cast<std::size_t>(row) * width * 4, pixels + row * stride,
                    static_cast<std::size_t>(width) * 4);
    }
    return image;
}

}  // namespace zelo::gtk
