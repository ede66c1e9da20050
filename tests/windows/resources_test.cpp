// The executable's own resources, read back from a program that carries them: icon group 32512, the version
// block and the manifest, and the default window icon the program loads from that group.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "app/window_icon.hpp"
#include "shell/win/win_icon.hpp"

namespace zelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Looks up a resource of the running executable by name and type and returns a view of its bytes,
// or an empty span when the lookup finds nothing. The span points into the loaded module's memory,
// so nothing here owns or frees it.
std::span<const std::uint8_t> resource_bytes(LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(nullptr, name, type);
    if (found == nullptr) {
        return {};
    }
    HGLOBAL loaded = LoadResource(nullptr, found);
    return {static_cast<const std::uint8_t*>(LockResource(loaded)), SizeofResource(nullptr, found)};
}

// Reads a little-endian 16-bit value: bytes 0x20, 0x01 give 0x0120. The span's operator[] does no
// bounds check, so callers first check the size.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Builds a little-endian 32-bit value from two 16-bit halves, the low half first.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return u16_at(bytes, at) | static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16;
}

TEST(ProgramResources, IconGroupHoldsSixImagesOf32Bits) {
    // The group directory: reserved, type 1 (icon), count, then 14-byte entries.
    const auto group = resource_bytes(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));
    // Six bytes is the directory header, so it must be present before the type and count are read.
    ASSERT_GE(group.size(), 6u);
    ASSERT_EQ(u16_at(group, 2), 1);
    const std::uint16_t count = u16_at(group, 4);
    // The size must fit the count exactly. Six images give 6 + 14 * 6 = 90 bytes, so no stray or
    // missing entries pass.
    ASSERT_EQ(group.size(), 6u + 14u * count);
    std::vector<int> sides;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 14 * i;
        // A width byte of 0 stands for 256, the only side too large for one byte. The same rule
        // applies to the height on the next line.
        const int width = group[entry] == 0 ? 256 : group[entry];
        EXPECT_EQ(group[entry + 1] == 0 ? 256 : group[entry + 1], width) << "image " << i;
        // Bits per pixel sits at offset 6 of each 14-byte entry, after the width, height, colour
        // count, reserved byte and planes.
        EXPECT_EQ(u16_at(group, entry + 6), 32) << "bits per pixel of image " << i;
        sides.push_back(width);
    }
    // Sides are compared in the group's own order, so a reordered group fails as well as a missing
    // size.
    EXPECT_THAT(sides, ElementsAre(16, 24, 32, 48, 64, 256));
}

// The 32 x 32 image of the icon file as RGBA rows from the top: its BMP rows are stored from the bottom.
std::vector<std::uint8_t> rgba_32_from_icon_file(std::span<const std::uint8_t> ico) {
    // A file directory entry is 16 bytes, not the group's 14, because its last field is a 32-bit
    // file offset instead of an image id.
    const std::uint16_t count = u16_at(ico, 4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        // Picks the first entry whose width byte is 32. The loop below assumes that image has 32
        // bits per pixel.
        if (ico[entry] != 32) {
            continue;
        }
        const std::size_t image = u32_at(ico, entry + 12);
        // The first 32-bit field of the bitmap header is its own size, so adding it skips the
        // header whatever its length.
        const std::size_t bits = image + u32_at(ico, image);  // past the BITMAPINFOHEADER
        std::vector<std::uint8_t> rgba(32 * 32 * 4);
        for (std::size_t y = 0; y < 32; ++y) {
            for (std::size_t x = 0; x < 32; ++x) {
                // Output row y reads stored row 31 - y, so the top output row comes from the last
                // stored row.
                const std::size_t from = bits + ((31 - y) * 32 + x) * 4;
                const std::size_t to = (y * 32 + x) * 4;
                // Stored pixels are in B, G, R, A order; swapping bytes 0 and 2 gives R, G, B, A.
                rgba[to] = ico[from + 2];
                rgba[to + 1] = ico[from + 1];
                rgba[to + 2] = ico[from];
                rgba[to + 3] = ico[from + 3];
            }
        }
        return rgba;
    }
    // No 32-wide entry gives an empty vector, which the caller's size assertion rejects.
    return {};
}

TEST(ProgramResources, DefaultWindowIconIsTheGroupsImageAtTheSystemSize) {
    const auto metrics = shell::win::system_icon_metrics();
    const auto icon =
        app::load_default_window_icon({metrics.width, metrics.height, shell::win::read_icon_resource});
    ASSERT_TRUE(icon.has_value());
    ASSERT_EQ(icon->width, 32u);
    ASSERT_EQ(icon->height, 32u);
    // The expected pixels come from an icon file stored as resource 100 of type 10 and are decoded
    // by hand, independently of the loader under test.
    const auto expected = rgba_32_from_icon_file(resource_bytes(MAKEINTRESOURCEW(100), MAKEINTRESOURCEW(10)));
    ASSERT_EQ(expected.size(), 4096u);
    EXPECT_TRUE(icon->rgba == expected);
}

std::vector<std::uint8_t> own_version_block() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length equal to the buffer size means the path was cut short, so the query is not
    // attempted.
    if (length == 0 || length == MAX_PATH) {
        return {};
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    std::vector<std::uint8_t> block(size);
    // A zero size means the executable has no version block or the query failed; both give an
    // empty result.
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, block.data())) {
        return {};
    }
    return block;
}

std::wstring version_string(std::vector<std::uint8_t>& block, const std::wstring& name) {
    void* value = nullptr;
    UINT length = 0;
    // The block is queried under language 0000 and code page 04b0, the same pair the test expects
    // in the Translation table.
    const std::wstring query = L"\\StringFileInfo\\000004b0\\" + name;
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) {
        return L"(missing)";
    }
    // The reported length counts the terminating null, so one is dropped. An empty or absent value
    // returns the sentinel "(missing)", which the tests compare against.
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(ProgramResources, VersionBlockNamesTheProductLanguageNeutral) {
    auto block = own_version_block();
    ASSERT_FALSE(block.empty());

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    // MAKELONG puts 3 in the low word and 0 in the high word: major 0, minor 3.
    EXPECT_EQ(fixed.dwFileVersionMS, MAKELONG(3, 0));  // 0.3
    EXPECT_EQ(fixed.dwFileVersionLS, 0u);              // .0.0
    EXPECT_EQ(fixed.dwProductVersionMS, MAKELONG(3, 0));
    EXPECT_EQ(fixed.dwProductVersionLS, 0u);
    EXPECT_EQ(fixed.dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));

    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    WORD translation[2];
    std::memcpy(translation, value, sizeof translation);
    EXPECT_EQ(translation[0], 0x0000);  // language neutral
    EXPECT_EQ(translation[1], 0x04B0);  // Unicode

    EXPECT_EQ(version_string(block, L"FileDescription"), L"Zelo");
    EXPECT_EQ(version_string(block, L"ProductName"), L"Zelo");
    EXPECT_EQ(version_string(block, L"FileVersion"), L"" ZELO_PROJECT_VERSION);
    EXPECT_EQ(version_string(block, L"ProductVersion"), L"" ZELO_PROJECT_VERSION);
    EXPECT_NE(version_string(block, L"CompanyName"), L"(missing)");
}

BOOL CALLBACK count_resource(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
    // The count pointer travels through the LONG_PTR parameter. Returning TRUE keeps the
    // enumeration going, so every manifest is counted.
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

// The local names of the document's elements in order, namespace prefixes dropped; end tags, the declaration
// and comments are not elements.
std::vector<std::string> element_names(const std::string& xml) {
    std::vector<std::string> names;
    for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
        // End tags, the declaration and comments or doctype are skipped. A '<' as the last
        // character is skipped too, so nothing reads past the end.
        if (at + 1 >= xml.size() || xml[at + 1] == '/' || xml[at + 1] == '?' || xml[at + 1] == '!') {
            continue;
        }
        // The name ends at whitespace, '/' or '>': "<asmv3:application>" yields
        // "asmv3:application", and then "application" once the prefix is dropped.
        const std::size_t end = xml.find_first_of(" \t\r\n/>", at + 1);
        std::string name = xml.substr(at + 1, end - at - 1);
        if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
            name.erase(0, colon + 1);
        }
        names.push_back(name);
    }
    return names;
}

TEST(ProgramResources, ManifestOnlyAsksForCommonControls6) {
    int manifests = 0;
    // Every resource of type 24 is counted, whatever its name. A second manifest would make the
    // exact read below ambiguous.
    EnumResourceNamesW(nullptr, MAKEINTRESOURCEW(24), count_resource, reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1) << "the toolchain's default manifest must not sit beside the program's own";

    const auto bytes = resource_bytes(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    const std::string manifest(bytes.begin(), bytes.end());
    EXPECT_THAT(manifest, HasSubstr(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"));
    EXPECT_THAT(manifest, HasSubstr(R"(processorArchitecture="*")"));
    EXPECT_THAT(manifest, HasSubstr(R"(language="*")"));
    // One dependency and nothing else: no trust level, no compatibility or DPI settings, whatever namespace
    // prefix they would carry.
    EXPECT_THAT(element_names(manifest),
                ElementsAre("assembly", "dependency", "dependentAssembly", "assemblyIdentity"));
}

}  // namespace
}  // namespace zelo
