#include "devstack/dashboard_page.hpp"

#include "base/text.hpp"

namespace zelo::devstack {
namespace {

constexpr std::string_view kBeforePath = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zelo Dashboard</title>
<style>
body { font-family: sans-serif; margin: 2rem; color: #222; background: #fff; }
h1 { font-size: 1.4rem; }
nav a { margin-right: 1rem; }
#who { margin-top: 1rem; padding: 0.5rem 0.75rem; background: #f2f2f2; border-radius: 4px; }
</style>
</head>
<body data-signed-in="pending">
<h1>Zelo Dashboard</h1>
<nav><a href="/dashboard">Dashboard</a><a href="/projects">Projects</a><a href="/settings">Settings</a></nav>
<p>Page: <code id="path">)html";

// The link's token is good once; a session cookie keeps the user signed in on later pages.
constexpr std::string_view kAfterPath = R"html(</code></p>
<p id="who">Checking sign-in&hellip;</p>
<script>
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
</body>
</html>
)html";

}  // namespace

std::string dashboard_page(std::string_view path) {
    std::string page(kBeforePath);
    append_html_escaped(page, path);
    page += kAfterPath;
    return page;
}

}  // namespace zelo::devstack
