// The files the stand-in dashboard offers for download under /files/NAME: small fixed documents, each served
// as an attachment, so that a click on its link saves it. Pure data; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelo::devstack {

struct DashboardFile {
    std::string content_type;
    std::string bytes;
};

// The file named NAME ("report.pdf", "agent-log.txt"), or nothing for any other name.
std::optional<DashboardFile> dashboard_file(std::string_view name);

}  // namespace zelo::devstack
