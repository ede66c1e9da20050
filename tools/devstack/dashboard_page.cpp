/*
 * Picks a page by path and builds its PageView; dashboard_page passes that view and the path to
 * render_frame. view_for tries fixed paths first, then /agents/ID, settings, the window routes and
 * the connect pages, and falls back to a plain page, so every path gets a page. The dashboard
 * joins two scripts: one wires data-open buttons to window.open, the other posts to
 * /api/notifications. Settings reuses the first script only on its connections tab. Agent pages
 * and settings read the query, and any part of it that reaches the page is escaped first.
 */
#include "devstack/dashboard_page.hpp"

#include <array>
#include <optional>

#include "base/form_urlencoded.hpp"
#include "devstack/dashboard.hpp"
#include "devstack/dashboard_frame.hpp"
#include "devstack/dashboard_windows.hpp"

namespace zelo::devstack {
namespace {

// Every view built in this file uses this title; the window-route and connect pages set their own.
constexpr std::string_view kDashboardTitle = "Zelo Dashboard";

struct DemoAgent {
    std::string_view id;
    std::string_view name;
    std::string_view job;
};

// Serves both the /agents list and the one-line description on /agents/ID. IDs are compared as
// exact strings, so "042" matches none of them.
constexpr std::array<DemoAgent, 3> kDemoAgents{
    {{"42", "Research assistant", "Reads new papers every morning"},
     {"7", "Inbox triage", "Sorts mail and drafts replies"},
     {"3", "Price watcher", "Checks three shops every hour"}}};

// Buttons with data-open call window.open on their address, with data-features when they carry it. The
// connect pages live on "localhost" while the dashboard is on 127.0.0.1, so the connect address is made here,
// on the page's own port.
constexpr std::string_view kOpenScript = R"js(var connect = document.getElementById("connect");
if (connect) {
  connect.dataset.open = "http://localhost" + (location.port ? ":" + location.port : "") + "/connect/demo";
}
document.querySelectorAll("[data-open]").forEach(function (button) {
  button.addEventListener("click", function () {
    if (button.dataset.features) {
      window.open(button.dataset.open, "_blank", button.dataset.features);
    } else {
      window.open(button.dataset.open);
    }
  });
});
)js";

// The notifications button asks the dashboard to add one for whoever is signed in, and says how that went.
constexpr std::string_view kNotifyScript =
    R"js(var addNotification = document.getElementById("add-notification");
var notificationStatus = document.getElementById("notification-status");
addNotification.addEventListener("click", function () {
  fetch("/api/notifications", {method: "POST", credentials: "same-origin"}).then(function (response) {
    if (response.ok) {
      notificationStatus.textContent = "Added. Zelo shows it within 20 seconds.";
    } else if (response.status === 401) {
      notificationStatus.textContent = "Sign in first.";
    } else {
      notificationStatus.textContent = "Not added (HTTP " + response.status + ").";
    }
  }).catch(function () {
    notificationStatus.textContent = "Not added: the dashboard did not answer.";
  });
});
)js";

// The empty data-open attribute puts this button in kOpenScript's [data-open] selection, and the
// script fills in the real address before wiring the click handlers. The constant is shared with
// the connections tab.
constexpr std::string_view kConnectButton =
    "<button id=\"connect\" class=\"btn btn-strong\" type=\"button\" data-open>Connect</button>\n";

// The two scripts are joined into one script element, so their top-level names (connect,
// addNotification, notificationStatus) must stay distinct.
PageView demo_view() {
    PageView view{std::string(kDashboardTitle),
                  NavSection::Dashboard,
                  FrameKind::Full,
                  {},
                  std::string(kOpenScript) + std::string(kNotifyScript)};
    view.main = R"html(<section class="card">
<h1>Welcome back</h1>
<p class="lead">Three agents are at work. Links and buttons below open the dashboard's pages the ways a user can.</p>
<h2 id="links-and-windows">Links and windows</h2>
<div class="groups">
<div class="group"><h3>Links to a new window</h3>
<a id="blank-app" class="btn" href="/c/1" target="_blank">Chat 1<span class="hint">app page</span></a>
<a id="blank-outside" class="btn" href="https://example.com/" target="_blank">example.com<span class="hint">outside site</span></a>
</div>
<div class="group"><h3>Windows a page opens</h3>
<button id="open-page" class="btn" type="button" data-open="/c/2">Chat 2<span class="hint">no size</span></button>
<button id="open-popup" class="btn" type="button" data-open="/c/3" data-features="width=480,height=360">Chat 3<span class="hint">480 &times; 360</span></button>
<button id="open-outside" class="btn" type="button" data-open="https://example.org/">example.org<span class="hint">outside site</span></button>
)html";
    // main is built in pieces so the shared connect button can sit between the raw-string halves.
    view.main += kConnectButton;
    view.main += R"html(</div>
<div class="group"><h3>Zelo links</h3>
<a id="link-agent" class="btn" href="zeloai://agents/42?x=1">Agent 42<span class="hint">?x=1</span></a>
<a id="link-settings" class="btn" href="zeloai://app/settings/browser">Settings<span class="hint">connections</span></a>
<a id="link-chat" class="btn" href="zeloai://c/7">Chat 7<span class="hint">page route</span></a>
</div>
</div>
<h2 id="notifications">Notifications</h2>
<p class="lead">Adds a notification from &ldquo;Demo agent&rdquo; for you: Zelo shows it as a toast at its next check (within 20 seconds) and counts it in the tray.</p>
<button id="add-notification" class="btn btn-strong" type="button">Add a notification</button>
<p id="notification-status" role="status"></p>
<h2 id="files">Files</h2>
<p class="lead">What your agents wrote for you. Zelo saves a file in your Downloads folder, under a new name when one of that name is there already, and tells you when it is done.</p>
<a id="file-report" class="btn" href="/files/report.pdf">Weekly report<span class="hint">PDF</span></a>
<a id="file-log" class="btn" href="/files/agent-log.txt">Agent log<span class="hint">text</span></a>
</section>
)html";
    return view;
}

// Names and jobs are constants from kDemoAgents and are inserted unescaped; links go to /agents/ID
// in the list's order.
PageView agents_view() {
    PageView view{std::string(kDashboardTitle), NavSection::Agents, FrameKind::Full, {}, {}};
    view.main = "<section class=\"card\">\n<h1>Agents</h1>\n<ul class=\"list\">\n";
    for (const DemoAgent& agent : kDemoAgents) {
        view.main += "<li><a href=\"/agents/" + std::string(agent.id) + "\">" + std::string(agent.name) +
                     "<span>" + std::string(agent.job) + "</span></a></li>\n";
    }
    view.main += "</ul>\n</section>\n";
    return view;
}

// The query's pairs, decoded for reading ("q=two words&x=1"), without the sign-in token, which the page drops
// from the address at once anyway.
std::string query_shown(std::string_view query) {
    std::string shown;
    for (const auto& [name, value] : parse_form_urlencoded(query)) {
        // Every pair with the token's name is skipped, duplicates included. For example,
        // "x=1&zelo_auth_token=T" gives "x=1".
        if (name == kAuthTokenParam)
            continue;
        // '&' goes only between kept pairs. An empty query, or one holding only the token, gives
        // "", which the stylesheet's #query:empty rule shows as "nothing".
        if (!shown.empty())
            shown += '&';
        // The pairs come out decoded, so the result is plain text, and agent_view escapes it
        // before showing it.
        shown += name + "=" + value;
    }
    return shown;
}

PageView agent_view(std::string_view id, std::string_view query) {
    PageView view{std::string(kDashboardTitle), NavSection::Agents, FrameKind::Full, {}, {}};
    // The id comes from the address, so it is escaped. Any text after /agents/ gets a page,
    // slashes included ("42/x"), but only a known ID adds a description line.
    view.main = "<section class=\"card\">\n<h1 id=\"agent\">Agent " + html_escaped(id) + "</h1>\n";
    // The loop does not stop at a match; the constant IDs are distinct, so at most one line is
    // added.
    for (const DemoAgent& agent : kDemoAgents) {
        if (agent.id == id)
            view.main +=
                "<p class=\"lead\">" + std::string(agent.name) + ": " + std::string(agent.job) + "</p>\n";
    }
    view.main +=
        "<p>Opened with the query <code id=\"query\">" + html_escaped(query_shown(query)) + "</code></p>\n";
    view.main += "<p><a href=\"/agents\">All agents</a></p>\n</section>\n";
    return view;
}

// One settings tab. Its name is compared with ?tab=, its href is the tab's link, and its panel is
// constant HTML inserted as is.
struct SettingsTab {
    std::string_view name;  // the value of ?tab=
    std::string_view href;
    std::string_view label;
    std::string_view panel;
};

// The first tab is the default, for no tab or one the page does not know.
constexpr std::array<SettingsTab, 2> kSettingsTabs{
    {{"general", "/settings", "General",
      "<h2>General</h2>\n<p>Language: English</p>\n<p>Theme: follows the system</p>\n"
      "<h2>Advanced</h2>\n<p>Diagnostics: off</p>\n"},
     {"connections", "/settings?tab=connections", "Connections",
      "<h2>Browser</h2>\n<p class=\"lead\">Let your agents work in a browser you approve.</p>\n"}}};

PageView settings_view(std::string_view query) {
    const std::optional<std::string> asked = query_value(query, "tab");
    // The first tab stays selected unless a tab's name equals the value exactly, so a missing
    // ?tab, "?tab=" or "?tab=Connections" all give General.
    const SettingsTab* selected = &kSettingsTabs.front();
    for (const SettingsTab& tab : kSettingsTabs) {
        if (asked && *asked == tab.name)
            selected = &tab;
    }
    PageView view{std::string(kDashboardTitle), NavSection::Settings, FrameKind::Full, {}, {}};
    view.main = "<section class=\"card\">\n<h1>Settings</h1>\n<div class=\"tabs\" role=\"tablist\">";
    for (const SettingsTab& tab : kSettingsTabs) {
        // The pointer comparison works because both selected and tab point into kSettingsTabs
        // itself.
        view.main += "<a id=\"tab-" + std::string(tab.name) + "\" role=\"tab\" href=\"" +
                     std::string(tab.href) + "\" aria-selected=\"" + (&tab == selected ? "true" : "false") +
                     "\">" + std::string(tab.label) + "</a>";
    }
    view.main +=
        "</div>\n<div id=\"panel\" role=\"tabpanel\" data-tab=\"" + std::string(selected->name) + "\">\n";
    view.main += selected->panel;
    // Only the connections tab gets the connect button and the open script; the general tab's view
    // keeps an empty script.
    if (selected->name == "connections") {
        view.main += kConnectButton;
        // This assigns rather than appends, because the view was built with an empty script.
        view.script = kOpenScript;
    }
    view.main += "</div>\n</section>\n";
    return view;
}

// Section None leaves every navigation link unmarked; this is the fallback when view_for matches
// nothing.
PageView plain_view() {
    PageView view{std::string(kDashboardTitle), NavSection::None, FrameKind::Full, {}, {}};
    view.main =
        "<section class=\"card\">\n<h1>Nothing here yet</h1>\n"
        "<p class=\"lead\">The stand-in dashboard has no page at this address; the bar above leads to the "
        "ones it has.</p>\n</section>\n";
    return view;
}

// The part after "/agents/", or nothing for another path; /agents and /agents/ are the list.
std::optional<std::string_view> agent_of(std::string_view path) {
    constexpr std::string_view kPrefix = "/agents/";
    // Rejects both other paths and the bare prefix. For example, "/agents/42" gives "42" and
    // "/agents/" gives nothing.
    if (!path.starts_with(kPrefix) || path.size() == kPrefix.size())
        return std::nullopt;
    return path.substr(kPrefix.size());
}

PageView view_for(std::string_view path, std::string_view query) {
    // The order of checks matters. Exact paths come before the /agents/ prefix, and the window
    // routes come before connect. A path such as /settings/x matches nothing and falls through to
    // the plain page.
    if (path == "/" || path == "/dashboard")
        return demo_view();
    if (path == "/agents" || path == "/agents/")
        return agents_view();
    if (const std::optional<std::string_view> agent = agent_of(path))
        return agent_view(*agent, query);
    if (path == "/settings" || path == "/settings/")
        return settings_view(query);
    // Moving out of the optional hands back the view's strings without copying them.
    if (std::optional<PageView> view = page_route_view(path))
        return std::move(*view);
    if (std::optional<PageView> view = connect_view(path))
        return std::move(*view);
    return plain_view();
}

}  // namespace

// The path is used twice: once to choose the view and once to show, escaped, at the bottom of the
// page.
std::string dashboard_page(std::string_view path, std::string_view query) {
    return render_frame(view_for(path, query), path);
}

}  // namespace zelo::devstack
