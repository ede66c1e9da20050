/*
 * Assembles every dashboard page as one string, in this order: a fixed head with the stylesheet,
 * the title, a header bar with the brand, the navigation and the sign-in line, the page's own main
 * HTML, then the escaped request path. After these come the shared sign-in script and finally the
 * page's own script. The shared script reads zelo_auth_token from the address. If it is present,
 * the script removes it and posts it to /api/exchange; if not, it asks /api/me. Either way it
 * writes the outcome into #who and body[data-signed-in]. Pages reach all this only through
 * render_frame and a PageView.
 */
#include "devstack/dashboard_frame.hpp"

#include <array>

#include "base/text.hpp"

namespace zelo::devstack {
namespace {

// The sign-in page's palette and type. Gold is left out on purpose: the sign-in page is the one gold page, so
// a look at the window tells it from the dashboard; buttons here are the sign-in page's outline and a dark
// one.
constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
:root {
  --cream: #faf6ee;
  --cream-deep: #f3ead6;
  --ink: #2b2a27;
  --ink-soft: #6b665c;
  --line: #e7dfcc;
  --card: #ffffff;
  --button: #ffffff;
  --strong: #1e1b16;
  --on-strong: #faf6ee;
}
* { box-sizing: border-box; }
html, body { margin: 0; min-height: 100%; }
body {
  font-family: "Inter", "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif;
  font-size: 14px;
  color: var(--ink);
  background: linear-gradient(180deg, var(--cream) 0%, var(--cream-deep) 100%) fixed;
  -webkit-font-smoothing: antialiased;
}
.bar { display: flex; align-items: center; gap: 20px; padding: 12px 28px; border-bottom: 1px solid var(--line); }
.brand { font-family: "Fraunces", "Georgia", "Times New Roman", serif; font-weight: 600; font-size: 20px; }
nav { display: flex; gap: 4px; }
nav a { color: var(--ink-soft); text-decoration: none; font-weight: 600; padding: 7px 12px; border-radius: 9px;
  border: 1px solid transparent; }
nav a:hover { color: var(--ink); }
nav a[aria-current="page"] { color: var(--ink); background: var(--card); border-color: var(--line); }
#who { margin: 0 0 0 auto; color: var(--ink-soft); font-size: 13px; white-space: nowrap; }
.page { max-width: 960px; margin: 0 auto; padding: 28px 24px 16px; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 14px; padding: 22px 26px;
  box-shadow: 0 10px 30px rgba(80, 60, 10, .08); min-height: min(420px, 55vh); }
h1 { font-family: "Fraunces", "Georgia", "Times New Roman", serif; font-weight: 600; font-size: 28px;
  letter-spacing: -.01em; margin: 0 0 6px; }
h2 { font-size: 16px; margin: 22px 0 10px; }
h3 { font-size: 12px; text-transform: uppercase; letter-spacing: .06em; color: var(--ink-soft); margin: 0 0 10px; }
.lead { color: var(--ink-soft); line-height: 1.45; margin: 0 0 18px; max-width: 560px; }
.fine { color: var(--ink-soft); font-size: 11.5px; margin: 14px 2px; }
code { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12.5px; }
a { color: var(--ink); }
.row { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; }
.groups { display: grid; grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); gap: 14px; }
.group { border: 1px solid var(--line); border-radius: 12px; padding: 14px; }
.group .btn { width: 100%; margin-bottom: 8px; white-space: nowrap; }
.hint { margin-left: auto; padding-left: 12px; color: var(--ink-soft); font-weight: 400; font-size: 12px; }
.btn { height: 38px; border-radius: 9px; font: inherit; font-weight: 600; padding: 0 14px; display: inline-flex;
  align-items: center; gap: 8px; cursor: pointer; text-decoration: none; background: var(--button);
  border: 1px solid var(--line); color: var(--ink); }
.btn:hover { border-color: var(--ink-soft); }
.btn-strong { background: var(--strong); border-color: var(--strong); color: var(--on-strong); }
.list { list-style: none; padding: 0; margin: 0; }
.list li { border-bottom: 1px solid var(--line); }
.list a { display: flex; justify-content: space-between; padding: 12px 4px; text-decoration: none; }
.list span { color: var(--ink-soft); }
.tabs { display: flex; gap: 4px; border-bottom: 1px solid var(--line); margin-bottom: 16px; }
.tabs a { padding: 9px 14px; text-decoration: none; color: var(--ink-soft); font-weight: 600;
  border-bottom: 2px solid transparent; margin-bottom: -1px; }
.tabs a[aria-selected="true"] { color: var(--ink); border-bottom-color: var(--strong); }
#query:empty::after { content: "nothing"; color: var(--ink-soft); }
@media (prefers-color-scheme: dark) {
  :root {
    --cream: #1e1b16;
    --cream-deep: #17150f;
    --ink: #f1ebdf;
    --ink-soft: #b4ab98;
    --line: #3a342a;
    --card: #262219;
    --button: #2e2920;
    --strong: #f1ebdf;
    --on-strong: #1e1b16;
  }
}
</style>
)html";

// The link's token is good once; a session cookie keeps the user signed in on later pages.
constexpr std::string_view kFrameScript = R"html(<script>
(function () {
  "use strict";
  var who = document.getElementById("who");
  function show(text, signedIn) {
    who.textContent = text;
    document.body.dataset.signedIn = signedIn;
  }
  function asUser(response) {
    return response.ok ? response.json() : Promise.reject(new Error("HTTP " + response.status));
  }
  var query = new URLSearchParams(location.search);
  var token = query.get("zelo_auth_token");
  if (token !== null) {
    // The one-time token leaves the address at once, so neither history nor a saved page keeps it.
    query.delete("zelo_auth_token");
    var rest = query.toString();
    history.replaceState(history.state, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
    fetch("/api/exchange", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({token: token}),
      credentials: "same-origin"
    }).then(asUser).then(function (user) {
      show("Signed in as " + user.email, "yes");
    }).catch(function () {
      show("Sign-in link expired", "no");
    });
  } else {
    fetch("/api/me", {credentials: "same-origin"}).then(asUser).then(function (user) {
      show("Signed in as " + user.email, "yes");
    }).catch(function () {
      show("Not signed in", "no");
    });
  }
})();
</script>
)html";

// One link in the bar. Its section is compared with PageView::section to decide which link is
// marked as current.
struct NavEntry {
    NavSection section;
    std::string_view href;
    std::string_view label;
};

// The order here is the order of links in the bar. NavSection::None has no entry, so a page in
// that section marks no link.
constexpr std::array<NavEntry, 3> kNav{{{NavSection::Dashboard, "/dashboard", "Dashboard"},
                                        {NavSection::Agents, "/agents", "Agents"},
                                        {NavSection::Settings, "/settings", "Settings"}}};

void append_nav(std::string& out, NavSection current) {
    out += "<nav>";
    for (const NavEntry& entry : kNav) {
        out += "<a href=\"";
        out += entry.href;
        // The href's closing quote is written in both branches. Only the current entry gets
        // aria-current="page", which the stylesheet draws as a card-coloured pill.
        out += entry.section == current ? "\" aria-current=\"page\">" : "\">";
        out += entry.label;
        out += "</a>";
    }
    out += "</nav>\n";
}

}  // namespace

// title and main go in as given, so their builders must already have escaped any echoed text; only
// path is escaped here.
std::string render_frame(const PageView& view, std::string_view path) {
    std::string page(kHead);
    // The body starts as "pending", and the frame script changes it to yes or no once its fetch
    // settles. Tests can therefore wait for the sign-in check to finish.
    page += "<title>" + view.title + "</title>\n</head>\n<body data-signed-in=\"pending\">\n";
    page += "<header class=\"bar\"><span class=\"brand\">Zelo</span>\n";
    // Popup frames leave out the navigation, so their bar holds only the brand and #who.
    if (view.kind == FrameKind::Full)
        append_nav(page, view.section);
    // #who has to be in the document before kFrameScript runs, because the script looks it up once
    // at start. Emitting the script after main guarantees this.
    page += "<p id=\"who\">Checking sign-in&hellip;</p></header>\n<main class=\"page\">\n";
    page += view.main;
    page += "<p class=\"fine\">Page <code id=\"path\">";
    // The path comes from the request, so it is escaped; a path such as /a<b is shown as text, not
    // markup.
    append_html_escaped(page, path);
    page += "</code></p>\n</main>\n";
    // The frame script is wrapped in a function, so its names (who, query, token) cannot clash
    // with the top-level vars of the page script that follows. The page script runs after the
    // sign-in fetch has started, not after it has finished.
    page += kFrameScript;
    if (!view.script.empty())
        page += "<script>\n\"use strict\";\n" + view.script + "</script>\n";
    page += "</body>\n</html>\n";
    return page;
}

// Returns a new string, for builders that join pieces with operator+ instead of appending to a
// buffer.
std::string html_escaped(std::string_view text) {
    std::string out;
    append_html_escaped(out, text);
    return out;
}

}  // namespace zelo::devstack
