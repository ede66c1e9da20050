// The stand-in dashboard's pages, chosen by path: the dashboard with its links-and-windows demo, agents,
// settings with tabs, the pages that open in windows of their own (chats and the like) and connect popups;
// any other path gets a plain page. Each trades a zelo_auth_token from the address for a session first (see
// dashboard_frame.hpp). Pure function; any thread.
//
// What users and end-to-end tests rely on, by element id:
// - every page: #who ("Signed in as EMAIL" once signed in; body[data-signed-in] is pending, yes or no),
// #path.
// - /dashboard (and /): #blank-app (target="_blank" link to /c/1), #blank-outside (target="_blank" link to
//   https://example.com/), #open-page (window.open("/c/2")), #open-popup (window.open of /c/3 with
//   "width=480,height=360"), #open-outside (window.open("https://example.org/")), #connect (window.open of
//   http://localhost:<this page's port>/connect/demo), #link-agent (zeloai://agents/42?x=1), #link-settings
//   (zeloai://app/settings/browser), #link-chat (zeloai://c/7), #add-notification (adds an unread
//   notification from "Demo agent" for the signed-in user, created now) with its outcome in
//   #notification-status.
// - /agents: links to /agents/N. /agents/N: #agent ("Agent N"), #query (the query it was opened with, without
//   the sign-in token).
// - /settings: tabs #tab-general (the default) and #tab-connections (?tab=connections); the selected one has
//   aria-selected="true", and #panel carries data-tab with its name.
// - page routes (/c/N, /r/N, /i/N, /b/N, /p/N, /preview/N, /issues, /closet, /tv): document title "Chat N —
// Zelo"
//   and the like; #rename renames the page, #clear-title empties its title, and ?title=TEXT sets the title to
//   TEXT half a second after load (an empty TEXT empties it).
// - /connect/NAME: #done closes the window (window.close()); it works on any host.
#pragma once

#include <string>
#include <string_view>

namespace zelo::devstack {

// The page for `path` (as requested, before any "?", valid UTF-8) and `query` (as sent, after "?"); whatever
// of them is shown is HTML-escaped.
std::string dashboard_page(std::string_view path, std::string_view query);

}  // namespace zelo::devstack
