// The product's own constants: names, version, identifier, schemes and the texts that depend on them.
// Compile-time values; any thread.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/product.hpp is private to the app layer"
#endif

#include <string>
#include <string_view>

namespace zelo::app {

inline constexpr std::string_view kProductName = "Zelo";
// In an object of its own (version.cpp), so that the same program can be linked as another version.
extern const std::string_view kVersion;
inline constexpr std::string_view kIdentifier = "app.zeloai.zelo";
inline constexpr std::string_view kAppScheme = "zeloai";
inline constexpr std::string_view kProductDescription = "Zelo for Windows \u2014 your AI agents, on your PC";
inline constexpr std::string_view kPackageName = "zelo-windows";
inline constexpr std::string_view kFrontEndFolder = "../src";
inline constexpr std::string_view kUpdateInstallMode = "passive";
inline constexpr std::string_view kMainWindowLabel = "main";

// The scheme of OAuth redirects: the reverse-domain form of the installed-app client identifier.
std::string redirect_scheme();

}  // namespace zelo::app
