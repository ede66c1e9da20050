/*
 * Builds the error page by splicing two escaped texts between three fixed HTML pieces: the head
 * with its styles and heading, a middle piece, and the tail with the retry button. kHead ends
 * inside the host's strong element and kMiddle ends inside the reason paragraph, so the pieces
 * only form a whole document when joined in the order load_error_page uses.
 */
#include "shell/load_error_page.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

namespace zelo::shell {
namespace {

// The sign-in page's colours and fonts (web/signin.css), light and dark, kept inline: the page is shown under
// the failed URL, where the program's own files are not at hand.
constexpr std::string_view kHead = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<title>Page not loaded</title>
<style>
:root { --cream: #faf6ee; --cream-deep: #f3ead6; --ink: #2b2a27; --ink-soft: #6b665c; --gold: #d9a33a;
        --gold-deep: #c58f22; --line: #e7dfcc; --card: #ffffff; --error: #b3261e; }
@media (prefers-color-scheme: dark) {
  :root { --cream: #1e1b16; --cream-deep: #17150f; --ink: #f1ebdf; --ink-soft: #b4ab98; --line: #3a342a;
          --card: #262219; }
}
* { box-sizing: border-box; }
html, body { height: 100%; margin: 0; }
body { font-family: "Inter", "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif; color: var(--ink);
       background: linear-gradient(180deg, var(--cream) 0%, var(--cream-deep) 100%);
       -webkit-font-smoothing: antialiased; }
main { min-height: 100%; display: flex; flex-direction: column; align-items: center; padding: 96px 24px 32px;
       text-align: center; }
h1 { font-family: "Fraunces", "Georgia", "Times New Roman", serif; font-weight: 600; font-size: 30px;
     letter-spacing: -.01em; margin: 6px 0 8px; }
.lead { max-width: 440px; color: var(--ink-soft); font-size: 14px; line-height: 1.45; margin: 0 0 12px; }
.lead strong { color: var(--ink); }
.reason { max-width: 440px; color: var(--error); font-size: 13px; line-height: 1.35; margin: 0 0 22px;
          overflow-wrap: anywhere; }
button { height: 38px; min-width: 160px; padding: 0 20px; border-radius: 9px; font: inherit; font-size: 14px;
         font-weight: 600; cursor: pointer; background: var(--gold); border: 1px solid var(--gold-deep);
         color: #2b2210; }
button:hover { background: var(--gold-deep); }
button:focus { outline: none; box-shadow: 0 0 0 3px rgba(217, 163, 58, .35); }
</style>
</head>
<body>
<main>
<h1>This page didn't load</h1>
<p class="lead">A page of <strong id="host">)html";

// Closes the host's strong element and its paragraph, then opens the reason paragraph that the
// error text fills.
constexpr std::string_view kMiddle = R"html(</strong> could not be loaded.</p>
<p class="reason" id="reason">)html";

// Closes the reason paragraph; the button calls location.reload(), so it retries whatever URL the
// document is shown under, and autofocus lets Enter retry at once.
constexpr std::string_view kTail = R"html(</p>
<button type="button" id="retry" autofocus onclick="location.reload()">Try again</button>
</main>
</body>
</html>
)html";

}  // namespace

std::string load_error_page(std::string_view failed_url, std::string_view error_text) {
    std::string host(failed_url);
    // Only a URL that parses and has a non-empty host is replaced by url->host_with_port(); text
    // that does not parse, a URL without a host, or an empty string is shown whole.
    if (auto url = parse_url(failed_url); url && url->host() && !url->host()->empty()) {
        host = url->host_with_port();
    }
    std::string page(kHead);
    // Both texts are made valid UTF-8 before escaping, so stray bytes from the URL or the engine's
    // message cannot break the page's utf-8 charset.
    append_html_escaped(page, utf8_replace_invalid(host));
    page += kMiddle;
    append_html_escaped(page, utf8_replace_invalid(error_text));
    page += kTail;
    return page;
}

}  // namespace zelo::shell
