#include "devstack/dashboard_windows.hpp"

#include <array>
#include <string>

namespace zelo::devstack {
namespace {

struct PageRoute {
    std::string_view route;  // ends in "/" for a prefix; else the path itself or the path followed by "/"
    std::string_view name;
};

// The same nine routes, in the same order, as the program's own test for pages that get a window.
constexpr std::array<PageRoute, 9> kPageRoutes{{{"/c/", "Chat"},
                                                {"/r/", "Run"},
                                                {"/i/", "Item"},
                                                {"/b/", "Board"},
                                                {"/p/", "Project"},
                                                {"/preview/", "Preview"},
                                                {"/issues", "Issues"},
                                                {"/closet", "Closet"},
                                                {"/tv", "TV"}}};

// What follows the route in `path` ("7" for /c/7, "" for /issues), or nothing when the route does not match.
std::optional<std::string_view> after_route(std::string_view path, std::string_view route) {
    if (route.ends_with('/'))
        return path.starts_with(route) ? std::optional(path.substr(route.size())) : std::nullopt;
    if (path == route)
        return std::string_view();
    if (path.starts_with(route) && path.substr(route.size()).starts_with('/'))
        return path.substr(route.size() + 1);
    return std::nullopt;
}

// The title a button puts in place, in an attribute.
void append_title_button(std::string& out, std::string_view id, std::string_view title,
                         std::string_view label) {
    out += "<button id=\"";
    out += id;
    out += "\" class=\"btn\" type=\"button\" data-title=\"" + html_escaped(title) + "\">";
    out += label;
    out += "</button>";
}

// A title given in the address arrives a moment after the page's own, so the window is seen to follow it.
constexpr std::string_view kTitleScript = R"js(var now = document.getElementById("title-now");
function retitle(title) {
  document.title = title;
  now.textContent = title;
}
document.querySelectorAll("[data-title]").forEach(function (button) {
  button.addEventListener("click", function () { retitle(button.dataset.title); });
});
var asked = new URLSearchParams(location.search).get("title");
if (asked !== null) {
  setTimeout(function () { retitle(asked); }, 500);
}
)js";

PageView route_view(std::string_view name, std::string_view rest) {
    const std::string heading =
        rest.empty() ? std::string(name) : std::string(name) + " " + std::string(rest);
    const std::string title = heading + " — Zelo";
    PageView view;
    view.title = html_escaped(title);
    view.main = "<section class=\"card\">\n<h1 id=\"heading\">" + html_escaped(heading) + "</h1>\n";
    view.main +=
        "<p class=\"lead\">This page opens in a window of its own, and the window's title follows the "
        "page's.</p>\n"
        "<p>Title now: <code id=\"title-now\">" +
        html_escaped(title) + "</code></p>\n<div class=\"row\">";
    append_title_button(view.main, "rename", heading + ", renamed — Zelo", "Rename this page");
    append_title_button(view.main, "clear-title", "", "Clear the title");
    view.main += "</div>\n</section>\n";
    view.script = kTitleScript;
    return view;
}

}  // namespace

std::optional<PageView> page_route_view(std::string_view path) {
    for (const PageRoute& entry : kPageRoutes) {
        if (const std::optional<std::string_view> rest = after_route(path, entry.route))
            return route_view(entry.name, *rest);
    }
    return std::nullopt;
}

std::optional<PageView> connect_view(std::string_view path) {
    const std::optional<std::string_view> name = after_route(path, "/connect");
    if (!name)
        return std::nullopt;
    PageView view;
    view.title = "Connect — Zelo";
    view.kind = FrameKind::Popup;
    view.main = "<section class=\"card\">\n<h1>Connect " + html_escaped(name->empty() ? "Zelo" : *name) +
                "</h1>\n"
                "<p class=\"lead\">Your agents can now work here. You can take this back at any time in "
                "Settings, under Connections.</p>\n"
                "<button id=\"done\" class=\"btn btn-strong\" type=\"button\">Done</button>\n</section>\n";
    view.script =
        "document.getElementById(\"done\").addEventListener(\"click\", function () { window.close(); });\n";
    return view;
}

}  // namespace zelo::devstack
