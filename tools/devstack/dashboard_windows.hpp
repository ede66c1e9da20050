// The stand-in dashboard's pages that live in windows of their own: the page routes (chats and the like,
// whose titles the window follows) and the connect popups. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "devstack/dashboard_frame.hpp"

namespace zelo::devstack {

// The page of a page route (/c/N, /issues, ...; see dashboard_page.hpp), or nothing when `path` is none.
std::optional<PageView> page_route_view(std::string_view path);

// The connect popup for /connect/NAME (or /connect), or nothing for any other path.
std::optional<PageView> connect_view(std::string_view path);

}  // namespace zelo::devstack
