#include "shell/gtk/graphics_acceleration.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace zelo::gtk {
namespace {

// DRM drivers that expose a render node without any hardware behind it.
constexpr std::array<std::string_view, 2> kSoftwareDrivers{"vgem", "vkms"};

// Mesa reads its boolean switches as "1", "true", "y" or "yes", in any case; anything else is false.
bool mesa_true(const std::optional<std::string>& value) {
    if (!value) {
        return false;
    }
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "1" || lower == "true" || lower == "y" || lower == "yes";
}

// The node's driver: the name of its device's driver link, or, for a device no driver is bound to (vgem is a
// bare platform device), the device's own name.
std::optional<std::string> driver_name(const GraphicsSources& sources, const std::string& node) {
    const auto device = sources.drm_class / node / "device";
    std::error_code error;
    for (const auto& link : {device / "driver", device}) {
        auto target = std::filesystem::read_symlink(link, error);
        if (!error) {
            return target.filename().string();
        }
    }
    return std::nullopt;
}

bool is_software_driver(const GraphicsSources& sources, const std::string& node) {
    const auto name = driver_name(sources, node);
    // An unknown driver is taken for hardware, as Mesa would try it.
    return name &&
           std::find(kSoftwareDrivers.begin(), kSoftwareDrivers.end(), *name) != kSoftwareDrivers.end();
}

RenderNode read_render_node(const GraphicsSources& sources) {
    // NVIDIA's own driver without its DRM module has no render node, yet the GPU is there.
    if (::access(sources.nvidia_control.c_str(), R_OK | W_OK) == 0) {
        return RenderNode::Gpu;
    }
    std::error_code error;
    std::filesystem::directory_iterator entries(sources.dri, error);
    if (error) {
        return RenderNode::Missing;
    }
    auto found = RenderNode::Missing;
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        if (name.rfind("renderD", 0) != 0 || ::access(entry.path().c_str(), R_OK | W_OK) != 0) {
            continue;
        }
        if (!is_software_driver(sources, name)) {
            return RenderNode::Gpu;
        }
        found = RenderNode::Software;
    }
    return found;
}

}  // namespace

Acceleration choose_acceleration(const GraphicsFacts& facts) {
    if (facts.render_node == RenderNode::Gpu && facts.mesa == MesaRenderer::Default) {
        return Acceleration::EngineDefault;
    }
    return Acceleration::Never;
}

GraphicsFacts read_graphics_facts(const GraphicsSources& sources) {
    std::function<std::optional<std::string>(const char*)> environment = sources.environment;
    if (!environment) {
        environment = [](const char* name) {
            const char* value = std::getenv(name);
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        };
    }
    GraphicsFacts facts;
    facts.render_node = read_render_node(sources);
    facts.mesa = mesa_true(environment("LIBGL_ALWAYS_SOFTWARE")) ? MesaRenderer::ForcedSoftware
                                                                 : MesaRenderer::Default;
    return facts;
}

}  // namespace zelo::gtk
