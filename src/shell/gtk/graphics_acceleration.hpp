// Whether the web views draw through the GPU, chosen from what the machine offers: the facts, read cheaply
// from device files and the environment (no GL context is made to ask), and the pure choice over them. No GTK
// types, so tests may include it; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelo::gtk {

enum class RenderNode {
    Missing,   // no DRM render node the program may open
    Software,  // only nodes of a driver that rasterises on the CPU itself (vgem, vkms)
    Gpu,       // a node of a real GPU's driver, or NVIDIA's own driver
};

enum class MesaRenderer {
    Default,        // Mesa picks the driver for the node
    ForcedSoftware  // LIBGL_ALWAYS_SOFTWARE: llvmpipe whatever the hardware
};

struct GraphicsFacts {
    RenderNode render_node = RenderNode::Missing;
    MesaRenderer mesa = MesaRenderer::Default;
};

enum class Acceleration {
    EngineDefault,  // the engine's own policy: GPU compositing
    Never,          // the engine paints on the CPU, so no GL context and no shader compiles
};

// With a GPU the engine's default stays; without one, GL would be software rendering, which costs the shader
// compiles of every first start and tens of MiB for no smoother page.
Acceleration choose_acceleration(const GraphicsFacts& facts);

// Where the facts come from; tests point them at fixture folders and a fake environment.
struct GraphicsSources {
    std::filesystem::path dri = "/dev/dri";
    std::filesystem::path drm_class = "/sys/class/drm";
    std::filesystem::path nvidia_control = "/dev/nvidiactl";
    std::function<std::optional<std::string>(const char*)> environment;  // unset: the process's own
};

GraphicsFacts read_graphics_facts(const GraphicsSources& sources = {});

}  // namespace zelo::gtk
