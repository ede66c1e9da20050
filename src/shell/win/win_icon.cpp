/*
 * Loads the running program's own icon resource at a requested size and turns it into RGBA pixels.
 * GetIconInfo splits the loaded icon into a mask bitmap and a colour bitmap. read_bits reads the
 * colour bitmap as 32-bit top-down pixels. When every_alpha_zero holds for those pixels, the mask
 * is read the same way and passed to apply_mask_alpha. The blue-first pixels are then reordered to
 * RGBA. OwnedHandle releases the icon, both bitmaps and the memory device context on every return
 * path.
 */
#include "shell/win/win_icon.hpp"

#include <windows.h>

#include <utility>
#include <vector>

#include "shell/icon_pixels.hpp"

namespace zelo::shell::win {
namespace {

// Owns one icon, bitmap or device context and gives it back to the system with RELEASE.
template <typename Handle, auto Release>
class OwnedHandle {
  public:
    // A null handle is never released. Copying is deleted so that each handle is released exactly
    // once; a copy would call Release a second time on the same handle.
    explicit OwnedHandle(Handle handle) : m_handle(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (m_handle != nullptr) {
            Release(m_handle);
        }
    }
    Handle get() const { return m_handle; }

  private:
    Handle m_handle;
};

using IconHandle = OwnedHandle<HICON, DestroyIcon>;
using BitmapHandle = OwnedHandle<HBITMAP, DeleteObject>;
using MemoryDc = OwnedHandle<HDC, DeleteDC>;

// Reads the thread's last Win32 error, so it must run straight after the failing call. The result
// reads like "no memory device context (error N)".
std::string with_error_code(std::string text) {
    return text + " (error " + std::to_string(GetLastError()) + ")";
}

// The bitmap's pixels as 32-bit blue-green-red-alpha, rows from top to bottom (a negative height asks for
// that order).
Expected<std::vector<std::uint8_t>, std::string> read_bits(HBITMAP bitmap, std::uint32_t width,
                                                           std::uint32_t height) {
    // GetDIBits needs a device context. A memory one matches the screen and is deleted on every
    // return.
    MemoryDc dc(CreateCompatibleDC(nullptr));
    if (dc.get() == nullptr) {
        return make_unexpected(with_error_code("no memory device context"));
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // The size is computed in size_t. For example, 32 x 32 x 4 gives 4096 bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    const int rows = GetDIBits(dc.get(), bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
    // GetDIBits returns how many scan lines it copied, and 0 when it fails. Any count short of the
    // full height is treated as an error.
    if (rows != static_cast<int>(height)) {
        return make_unexpected("the icon's bitmap gave " + std::to_string(rows) + " of " +
                               std::to_string(height) + " rows");
    }
    return pixels;
}

}  // namespace

IconMetrics system_icon_metrics() {
    return {GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)};
}

Expected<RgbaImage, std::string> read_icon_resource(std::uint32_t width, std::uint32_t height) {
    // A null name gives the handle of the executable itself, so the resource is looked up in the
    // program file.
    HMODULE module = GetModuleHandleW(nullptr);
    if (module == nullptr) {
        return make_unexpected(with_error_code("no module handle for the program"));
    }
    // The icon is loaded at the given width and height. It is loaded without LR_SHARED, so the
    // handle belongs to this call and must be destroyed.
    IconHandle icon(
        static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(kDefaultIconResource), IMAGE_ICON,
                                      static_cast<int>(width), static_cast<int>(height), LR_DEFAULTCOLOR)));
    if (icon.get() == nullptr) {
        return make_unexpected(with_error_code("no icon resource " + std::to_string(kDefaultIconResource)));
    }
    ICONINFO parts{};
    // On success, GetIconInfo hands over bitmaps that the caller must delete, so both are wrapped
    // right after.
    if (!GetIconInfo(icon.get(), &parts)) {
        return make_unexpected(with_error_code("the icon's bitmaps are not available"));
    }
    // The mask is wrapped before the colour check, so it is still deleted when a monochrome icon
    // is refused.
    BitmapHandle mask(parts.hbmMask);
    BitmapHandle colour(parts.hbmColor);
    if (colour.get() == nullptr) {
        return make_unexpected(std::string("monochrome icons are not supported"));
    }

    auto pixels = read_bits(colour.get(), width, height);
    if (!pixels) {
        return make_unexpected(std::move(pixels.error()));
    }
    // An icon drawn without alpha carries its transparency in the mask: 0 there is opaque.
    if (every_alpha_zero(*pixels)) {
        auto mask_bits = read_bits(mask.get(), width, height);
        if (!mask_bits) {
            return make_unexpected(std::move(mask_bits.error()));
        }
        apply_mask_alpha(*pixels, *mask_bits);
    }
    // GDI gives blue first; the result is handed out as RGBA.
    bgra_to_rgba(*pixels);
    return RgbaImage{width, height, std::move(*pixels)};
}

}  // namespace zelo::shell::win
