// The frame every stand-in dashboard page shares: the look of the program's sign-in page (cream, white cards,
// the same fonts and buttons, a dark variant), the navigation bar, the signed-in line and the script that
// trades a zelo_auth_token from the address for a session. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelo::devstack {

// The navigation entry a page belongs to, shown as the current one.
enum class NavSection { None, Dashboard, Agents, Settings };

// Popups (connect pages) leave the navigation bar out; everything else has it.
enum class FrameKind { Full, Popup };

// One page's own parts. `title` and `main` are HTML already (echoed text escaped by the page's builder);
// `script` is the page's own script, run after the frame's, and may be empty.
struct PageView {
    std::string title;
    NavSection section = NavSection::None;
    FrameKind kind = FrameKind::Full;
    std::string main;
    std::string script;
};

// The whole document for `view`, with `path` (as requested, valid UTF-8) shown at the bottom.
std::string render_frame(const PageView& view, std::string_view path);

// `text` with HTML's markup characters written as character references.
std::string html_escaped(std::string_view text);

}  // namespace zelo::devstack
