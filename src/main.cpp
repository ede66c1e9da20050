// Process entry: the program on the Linux desktop backend with its compiled-in pages and icons.
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "app/embedded_content.hpp"
#include "app/startup.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/icon_loader.hpp"

int main(int argc, char** argv) {
    zelo::app::StartupParts parts;
    parts.make_builder = zelo::gtk::make_gtk_shell_builder;
    parts.make_pages = zelo::app::create_embedded_pages;
    // Linux has no system icon metric; the loader's 32 x 32 default applies.
    parts.icon.read = [](std::uint32_t width, std::uint32_t height) {
        std::vector<zelo::gtk::PngImage> images;
        for (const auto& icon : zelo::app::builtin_icon_pngs()) {
            images.push_back({icon.size, icon.png});
        }
        return zelo::gtk::load_icon_from_pngs(images, width, height);
    };
#ifdef ZELO_UPDATE_CLOCK_DIVISOR
    // Test builds only: the update task's waits pass this many times faster, so that an end-to-end test sees
    // the first check within seconds while the task keeps its own waits.
    parts.update_sleep = [](std::chrono::seconds wait) {
        std::this_thread::sleep_for(std::chrono::duration<double>(wait) / ZELO_UPDATE_CLOCK_DIVISOR);
        return true;
    };
#endif
    return zelo::app::process_main(argc, argv, std::move(parts));
}
