#include "update/update_task.hpp"

#include <thread>

#include "base/diag.hpp"
#include "base/text.hpp"

namespace zelo::update {
namespace {

constexpr std::string_view kToastBody =
    "Zelo {} is ready (you have {}). It installs in the background and reopens.";

}  // namespace

std::string update_toast_body(std::string_view new_version, std::string_view running_version) {
    // The running version goes into the text the new one was put in, so that a "{}" inside a version (which
    // SemVer does not allow, but a manifest may carry anything) cannot take the second blank.
    const auto first_blank = kToastBody.find("{}");
    std::string body(kToastBody.substr(0, first_blank));
    body += new_version;
    body += fill_placeholder(kToastBody.substr(first_blank + 2), running_version);
    return body;
}

void run_update_cycle(shell::Shell& shell, const UpdateTaskSetup& setup) {
    auto updater = setup.build_updater();
    if (!updater) {
        diag_line("updater unavailable: " + updater.error());
        return;
    }
    auto update = (*updater)->check_for_update();
    if (!update) {
        diag_line("update check failed: " + update.error());
        return;
    }
    if (!update->has_value()) {
        return;
    }
    const AvailableUpdate& available = **update;

    // Announced before the download: the user learns why the program is about to reopen. A toast that cannot
    // be shown does not hold the update back.
    (void)shell.show_toast(shell::Toast{std::string(kUpdateToastTitle),
                                        update_toast_body(available.version, setup.running_version)});

    if (auto installed = (*updater)->download_and_install(available); !installed) {
        diag_line("update install failed: " + installed.error());
        return;
    }
    // Where installing did not end the process (everywhere but Windows), the new program starts in its place.
    shell.restart_app();
}

void update_loop(shell::Shell& shell, const UpdateTaskSetup& setup) {
    const UpdateSleep sleep = setup.sleep ? setup.sleep : [](std::chrono::seconds length) {
        std::this_thread::sleep_for(length);
        return true;
    };
    if (!sleep(kFirstCheckDelay)) {
        return;
    }
    do {
        run_update_cycle(shell, setup);
    } while (sleep(kCheckInterval));
}

}  // namespace zelo::update
