// The web views' GPU acceleration: the choice over the machine's facts, and reading those facts from device
// folders and the environment laid out as fixtures.
#include "shell/gtk/graphics_acceleration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace zelo::gtk {
namespace {

namespace fs = std::filesystem;

// Only a GPU render node with Mesa left at its default keeps the engine's default. A software
// node, a missing node or Mesa forced to software all give Never.
TEST(GraphicsAcceleration, OnlyARealGpuKeepsTheEnginesDefault) {
    struct Case {
        const char* name;
        GraphicsFacts facts;
        Acceleration expected;
    };
    const Case cases[] = {
        {"gpu", {RenderNode::Gpu, MesaRenderer::Default}, Acceleration::EngineDefault},
        {"gpu, Mesa forced to software",
         {RenderNode::Gpu, MesaRenderer::ForcedSoftware},
         Acceleration::Never},
        {"software node", {RenderNode::Software, MesaRenderer::Default}, Acceleration::Never},
        {"no node", {RenderNode::Missing, MesaRenderer::Default}, Acceleration::Never},
        {"no node, forced software",
         {RenderNode::Missing, MesaRenderer::ForcedSoftware},
         Acceleration::Never},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_acceleration(c.facts), c.expected) << c.name;
    }
}

// A machine's /dev/dri and /sys/class/drm in miniature: NODES maps a render node's name to its driver's
// name (empty: no driver link, as for a node sysfs does not describe).
struct FakeMachine {
    // Every path in sources() lies under this temporary folder, so each FakeMachine is a separate
    // machine. Environment lookups read this map instead of the process environment.
    test::TempFolder root;
    std::map<std::string, std::string> environment;

    GraphicsSources sources() const {
        GraphicsSources sources;
        sources.dri = root.path() / "dev/dri";
        sources.drm_class = root.path() / "sys/class/drm";
        sources.nvidia_control = root.path() / "dev/nvidiactl";
        // The lambda captures this, so the sources are valid only while this machine lives. A name
        // that is not in the map gives nullopt; a name set to "" gives an empty string.
        sources.environment = [this](const char* name) -> std::optional<std::string> {
            auto found = environment.find(name);
            return found != environment.end() ? std::optional(found->second) : std::nullopt;
        };
        return sources;
    }

    // As the kernel lays out vgem: a platform device named after it, with no driver bound.
    void add_unbound_node(const std::string& node, const std::string& device_name) {
        test::write_file_bytes(root.path() / "dev/dri" / node, "");
        fs::create_directories(root.path() / "sys/devices/platform" / device_name);
        fs::create_directories(root.path() / "sys/class/drm" / node);
        // From sys/class/drm/<node>, "../../../" climbs to sys, so the link resolves to
        // sys/devices/platform/<name> inside root.
        fs::create_symlink("../../../devices/platform/" + device_name,
                           root.path() / "sys/class/drm" / node / "device");
    }

    // The node file is always created. Given a driver name, the node's device folder also gets a
    // driver link; from sys/class/drm/<node>/device, four levels up is sys, so the link resolves
    // to sys/bus/drivers/<driver>.
    void add_node(const std::string& node, const std::string& driver) {
        test::write_file_bytes(root.path() / "dev/dri" / node, "");
        if (!driver.empty()) {
            const auto device = root.path() / "sys/class/drm" / node / "device";
            fs::create_directories(device);
            fs::create_directories(root.path() / "sys/bus/drivers" / driver);
            fs::create_symlink("../../../../bus/drivers/" + driver, device / "driver");
        }
    }
};

TEST(GraphicsAcceleration, ReadsTheRenderNodesAndTheirDrivers) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> nodes;
        RenderNode expected;
    };
    // Card nodes alone count as no node. A vgem render node reads as software only when no other
    // render node exists, and a render node without a driver link reads as a GPU.
    const std::vector<Case> cases = {
        {"no folder", {}, RenderNode::Missing},
        {"a card but no render node", {{"card0", "i915"}}, RenderNode::Missing},
        {"an Intel GPU", {{"card0", "i915"}, {"renderD128", "i915"}}, RenderNode::Gpu},
        {"vgem alone", {{"renderD128", "vgem"}}, RenderNode::Software},
        {"vgem beside a GPU", {{"renderD128", "vgem"}, {"renderD129", "amdgpu"}}, RenderNode::Gpu},
        {"a node sysfs does not describe", {{"renderD128", ""}}, RenderNode::Gpu},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        for (const auto& [node, driver] : c.nodes) {
            machine.add_node(node, driver);
        }
        EXPECT_EQ(read_graphics_facts(machine.sources()).render_node, c.expected) << c.name;
    }

    // With no driver bound, the platform device's name decides: vgem means software, and any other
    // name means a GPU.
    FakeMachine vgem;
    vgem.add_unbound_node("renderD128", "vgem");
    EXPECT_EQ(read_graphics_facts(vgem.sources()).render_node, RenderNode::Software)
        << "vgem, no driver bound";
    FakeMachine unbound_gpu;
    unbound_gpu.add_unbound_node("renderD128", "some-gpu");
    EXPECT_EQ(read_graphics_facts(unbound_gpu.sources()).render_node, RenderNode::Gpu);

    FakeMachine nvidia;
    // There is no dri folder at all, only the nvidiactl file, and that alone must still read as a
    // GPU.
    test::write_file_bytes(nvidia.root.path() / "dev/nvidiactl", "");
    EXPECT_EQ(read_graphics_facts(nvidia.sources()).render_node, RenderNode::Gpu)
        << "NVIDIA's own driver has no render node without its DRM module";
}

TEST(GraphicsAcceleration, ReadsLibglAlwaysSoftwareAsMesaDoes) {
    struct Case {
        std::optional<std::string> value;
        MesaRenderer expected;
    };
    // 1, true, YES and y force software; 0, false, an empty value or an unset variable do not.
    const Case cases[] = {
        {std::nullopt, MesaRenderer::Default},  {"1", MesaRenderer::ForcedSoftware},
        {"true", MesaRenderer::ForcedSoftware}, {"YES", MesaRenderer::ForcedSoftware},
        {"y", MesaRenderer::ForcedSoftware},    {"0", MesaRenderer::Default},
        {"false", MesaRenderer::Default},       {"", MesaRenderer::Default},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        machine.add_node("renderD128", "i915");
        if (c.value) {
            machine.environment["LIBGL_ALWAYS_SOFTWARE"] = *c.value;
        }
        const auto facts = read_graphics_facts(machine.sources());
        EXPECT_EQ(facts.mesa, c.expected) << c.value.value_or("(unset)");
        // The variable never changes how the render node is read.
        EXPECT_EQ(facts.render_node, RenderNode::Gpu);
    }
}

}  // namespace
}  // namespace zelo::gtk
