// The application context: configuration values, product information, and the default icon's pixel steps.
#include <gtest/gtest.h>

#include "app/context.hpp"
#include "app/product.hpp"
#include "app/window_icon.hpp"
#include "base/semver.hpp"
#include "shell/icon_pixels.hpp"

namespace zelo::app {
namespace {

// The service settings are built from the same scheme, endpoint and public-key values the config
// carries, so the checks compare the nested JSON with those fields rather than with fixed text.
TEST(ProductConfig, CarriesTheProductsIdentityAndServiceSettings) {
    auto config = make_product_config();
    EXPECT_EQ(config.product_name, "Zelo");
    EXPECT_EQ(config.version, "0.3.0");
    EXPECT_EQ(config.identifier, "app.zeloai.zelo");
    ASSERT_EQ(config.url_schemes.size(), 2u);
    EXPECT_EQ(config.url_schemes[0], "zeloai");
    // Only the length and prefix of the second scheme are checked, not its full text.
    EXPECT_EQ(config.url_schemes[1].size(), 72u);
    EXPECT_TRUE(config.url_schemes[1].starts_with("com.googleusercontent.apps."));
    ASSERT_EQ(config.update_endpoints.size(), 1u);
    EXPECT_TRUE(config.update_endpoints[0].ends_with("/desktop/latest.json"));
    EXPECT_EQ(config.update_public_key.size(), 152u);
    EXPECT_EQ(config.update_install_mode, "passive");
    EXPECT_EQ(config.bundle_icons.size(), 5u);

    ASSERT_EQ(config.service_settings.size(), 2u);
    const auto& deep_link = config.service_settings.at("deep-link");
    EXPECT_EQ(deep_link, (nlohmann::json{{"desktop", {{"schemes", config.url_schemes}}}}));
    const auto& updater = config.service_settings.at("updater");
    EXPECT_EQ(updater["endpoints"], nlohmann::json(config.update_endpoints));
    EXPECT_EQ(updater["pubkey"], config.update_public_key);
    EXPECT_EQ(updater["windows"]["installMode"], "passive");
}

// The version parses as plain 0.3.0 with no pre-release or build part, and authors is an empty
// string rather than absent.
TEST(ProductInfo, VersionIsPlainSemver030) {
    auto info = make_product_info();
    EXPECT_EQ(info.name, "Zelo");
    EXPECT_EQ(info.version.major, 0u);
    EXPECT_EQ(info.version.minor, 3u);
    EXPECT_EQ(info.version.patch, 0u);
    EXPECT_TRUE(info.version.pre_release.empty());
    EXPECT_TRUE(info.version.build.empty());
    EXPECT_EQ(info.description, "Zelo for Windows \u2014 your AI agents, on your PC");
    // size() counts UTF-8 bytes: 44 ASCII characters plus 3 bytes for the em dash give 47.
    EXPECT_EQ(info.description.size(), 47u);
    EXPECT_EQ(info.package_name, "zelo-windows");
    EXPECT_EQ(info.authors, "");
}

// A failing icon source does not fail the context: it still builds with no default window icon,
// and page API scripts are present even with empty embedded pages.
TEST(AppContext, BuildsWithOrWithoutAnIcon) {
    IconSource failing{0, 0, [](std::uint32_t, std::uint32_t) -> Expected<shell::RgbaImage, std::string> {
                           return make_unexpected(std::string("no icon resource"));
                       }};
    auto without = context_thread_main(shell::EmbeddedPages({}, {}, {}), failing);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->default_window_icon);
    EXPECT_FALSE(without->page_api_scripts.empty());

    std::pair<std::uint32_t, std::uint32_t> asked{};
    // Both sizes passed are at or below zero (0 and -5), and each falls back to 32, which the
    // lambda records in asked.
    IconSource red{0, -5, [&](std::uint32_t w, std::uint32_t h) -> Expected<shell::RgbaImage, std::string> {
                       asked = {w, h};
                       shell::RgbaImage image{w, h, {}};
                       for (std::uint32_t i = 0; i < w * h; ++i) {
                           image.rgba.insert(image.rgba.end(), {255, 0, 0, 255});
                       }
                       return image;
                   }};
    auto with = context_thread_main(shell::EmbeddedPages({}, {}, {}), red);
    ASSERT_TRUE(with && with->default_window_icon);
    EXPECT_EQ(asked, (std::pair<std::uint32_t, std::uint32_t>{32, 32}));
    // 32 x 32 pixels at 4 bytes each is 4096 bytes, and the first pixel keeps the red the source
    // produced.
    EXPECT_EQ(with->default_window_icon->rgba.size(), 4096u);
    EXPECT_EQ(std::vector<std::uint8_t>(with->default_window_icon->rgba.begin(),
                                        with->default_window_icon->rgba.begin() + 4),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

// Zero and negative sizes fall back to 32; any positive size, even 1, is kept as given.
TEST(WindowIcon, DimensionFallsBackTo32PerAxis) {
    EXPECT_EQ(icon_dimension(0), 32u);
    EXPECT_EQ(icon_dimension(-1), 32u);
    EXPECT_EQ(icon_dimension(48), 48u);
    EXPECT_EQ(icon_dimension(1), 1u);
}

TEST(IconPixels, MaskGivesTransparencyOnlyWhenEveryAlphaIsZero) {
    // Two BGRA pixels: blue, then white; the mask marks the second as transparent.
    std::vector<std::uint8_t> pixels{255, 0, 0, 0, 255, 255, 255, 0};
    // Mask pixel 0,0,0 leaves the first pixel opaque (alpha 0 becomes 255), while mask pixel
    // 255,255,255 sets the second pixel's alpha to 0.
    std::vector<std::uint8_t> mask{0, 0, 0, 0, 255, 255, 255, 0};
    ASSERT_TRUE(shell::every_alpha_zero(pixels));
    shell::apply_mask_alpha(pixels, mask);
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 255, 255, 0}));

    std::vector<std::uint8_t> own_alpha{1, 2, 3, 0, 4, 5, 6, 7};
    // One nonzero alpha byte, here the second pixel's 7, is enough for every_alpha_zero to return
    // false.
    EXPECT_FALSE(shell::every_alpha_zero(own_alpha));

    // A shorter mask only covers the pixels it has.
    std::vector<std::uint8_t> three{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    // A one-pixel mask sets only the first pixel's alpha to 255; the second pixel keeps 0 and the
    // third keeps its own 9.
    shell::apply_mask_alpha(three, std::vector<std::uint8_t>{0, 0, 0, 0});
    EXPECT_EQ(three[3], 255);
    EXPECT_EQ(three[7], 0);
    EXPECT_EQ(three[11], 9);
}

TEST(IconPixels, BgraBecomesRgba) {
    // Bytes 0 and 2 of each pixel are swapped and alpha stays, so 10,20,30,40 becomes 30,20,10,40.
    std::vector<std::uint8_t> red_bgra{0, 0, 255, 255, 10, 20, 30, 40};
    shell::bgra_to_rgba(red_bgra);
    EXPECT_EQ(red_bgra, (std::vector<std::uint8_t>{255, 0, 0, 255, 30, 20, 10, 40}));
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Rejected forms include leading zeros in a core number or a numeric pre-release part, a
    // missing or extra core part, an empty pre-release or build, an empty identifier, a "v"
    // prefix, empty text, and a core number too large to hold.
    for (auto c : {Case{"0.3.0", true}, Case{"1.2.3-alpha.1+build.5", true}, Case{"1.0.0-0.3.7", true},
                   Case{"01.2.3", false}, Case{"1.2", false}, Case{"1.2.3-", false}, Case{"1.2.3-01", false},
                   Case{"1.2.3+", false}, Case{"1.2.3.4", false}, Case{"v1.2.3", false}, Case{"", false},
                   Case{"1.2.3-a..b", false}, Case{"99999999999999999999.0.0", false}}) {
        SCOPED_TRACE(c.text);
        auto v = parse_semver(c.text);
        EXPECT_EQ(v.has_value(), c.valid);
        if (v) {
            // A valid text prints back exactly as it was given.
            EXPECT_EQ(v->to_string(), c.text);
        }
    }
    // semver.org's own example chain, each lower than the next.
    std::vector<const char*> chain{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                   "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                   "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                   "1.1.0",       "2.0.0"};
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(chain[i]);
        EXPECT_TRUE(compare_precedence(*parse_semver(chain[i]), *parse_semver(chain[i + 1])) < 0);
    }
    // Build metadata is ignored for precedence, so versions that differ only after "+" compare
    // equal.
    EXPECT_TRUE(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) == 0);
}

}  // namespace
}  // namespace zelo::app
