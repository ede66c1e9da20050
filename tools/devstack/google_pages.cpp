/*
 * Builds the two HTML pages as strings: each starts with the shared head and styles in kHead,
 * appends its own body and ends with kFoot. Every outside value that enters the markup, whether
 * the request id, an email, the error code or the reason, is passed through append_html_escaped
 * first. Both functions only read their arguments and return a new string.
 */
#include "devstack/google_pages.hpp"

#include "base/text.hpp"

namespace zelo::devstack {
namespace {

// The sign-in page's palette and type, so the browser's page reads as part of the same sign-in.
constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in - Google Accounts</title>
<style>
:root {
  --cream: #faf6ee;
  --cream-deep: #f3ead6;
  --ink: #2b2a27;
  --ink-soft: #6b665c;
  --gold: #d9a33a;
  --gold-deep: #c58f22;
  --line: #e7dfcc;
  --card: #ffffff;
  --error: #b3261e;
}
* { box-sizing: border-box; }
html, body { margin: 0; min-height: 100%; }
body {
  font-family: system-ui, -apple-system, "Segoe UI", "Inter", sans-serif;
  font-size: 15px;
  color: var(--ink);
  background: linear-gradient(180deg, var(--cream) 0%, var(--cream-deep) 100%) fixed;
  -webkit-font-smoothing: antialiased;
}
.card { max-width: 420px; margin: 64px auto; background: var(--card); border: 1px solid var(--line);
  border-radius: 16px; padding: 32px 32px 24px; box-shadow: 0 10px 30px rgba(80, 60, 10, .08); }
.provider { color: var(--ink-soft); font-weight: 600; margin: 0 0 18px; }
h1 { font-size: 24px; font-weight: 600; margin: 0 0 6px; }
.lead { color: var(--ink-soft); margin: 0 0 22px; }
.accounts { list-style: none; padding: 0; margin: 0 0 18px; }
.accounts li { margin-bottom: 8px; }
.account, .next { width: 100%; height: 44px; border-radius: 10px; border: 1px solid var(--gold);
  background: var(--gold); color: #1e1b16; font: inherit; font-weight: 600; cursor: pointer; }
.account:hover, .next:hover { background: var(--gold-deep); border-color: var(--gold-deep); }
.other { border-top: 1px solid var(--line); padding-top: 16px; }
.other label { display: block; color: var(--ink-soft); font-size: 13px; margin-bottom: 6px; }
.other input { width: 100%; height: 40px; border-radius: 10px; border: 1px solid var(--line); padding: 0 12px;
  font: inherit; margin-bottom: 8px; }
.cancel { margin-top: 14px; text-align: right; }
.cancel button { background: none; border: none; color: var(--ink-soft); font: inherit; font-weight: 600;
  cursor: pointer; padding: 6px 4px; }
.error { color: var(--error); font-weight: 600; margin: 0 0 10px; }
</style>
</head>
<body>
<main class="card">
<p class="provider">Sign in with Google</p>
)html";

// Closes the main, body and html elements that kHead opens.
constexpr std::string_view kFoot = "</main>\n</body>\n</html>\n";

// The hidden field's name, "request", is the one read_choice reads, and it takes the first such
// field.
void append_request_field(std::string& page, std::string_view request_id) {
    page += "<input type=\"hidden\" name=\"request\" value=\"";
    append_html_escaped(page, request_id);
    page += "\">\n";
}

}  // namespace

// The chooser is three separate forms, so whichever one posts carries its own request id. An
// account button sends email=that address, the other-account form sends the typed address
// (required, so the browser will not submit it empty), and Cancel sends cancel=1.
std::string account_chooser_page(std::string_view request_id, const std::vector<std::string>& emails) {
    std::string page(kHead);
    page += "<h1>Choose an account</h1>\n<p class=\"lead\">to continue to Zelo</p>\n";
    page += "<form method=\"post\" action=\"" + std::string(kChoosePath) + "\">\n";
    append_request_field(page, request_id);
    page += "<ul class=\"accounts\">\n";
    // Buttons follow the order of emails. An empty list leaves the list element empty, and only
    // the other-account form can pick an address.
    for (const std::string& email : emails) {
        // The address is escaped twice over, once as the button's value and once as its label.
        page += "<li><button class=\"account\" type=\"submit\" name=\"email\" value=\"";
        append_html_escaped(page, email);
        page += "\">";
        append_html_escaped(page, email);
        page += "</button></li>\n";
    }
    page += "</ul>\n</form>\n";
    page += "<form class=\"other\" method=\"post\" action=\"" + std::string(kChoosePath) + "\">\n";
    append_request_field(page, request_id);
    page +=
        "<label for=\"other-email\">Use another account</label>\n"
        "<input id=\"other-email\" type=\"email\" name=\"email\" required autocomplete=\"email\">\n"
        "<button class=\"next\" type=\"submit\">Next</button>\n</form>\n";
    page += "<form class=\"cancel\" method=\"post\" action=\"" + std::string(kChoosePath) + "\">\n";
    append_request_field(page, request_id);
    page += "<button id=\"cancel\" type=\"submit\" name=\"cancel\" value=\"1\">Cancel</button>\n</form>\n";
    page += kFoot;
    return page;
}

// For example, google_error_page(401, "invalid_client", "The OAuth client was not found.") shows
// "Error 401: invalid_client" above that sentence.
std::string google_error_page(int status, std::string_view error, std::string_view why) {
    std::string page(kHead);
    page += "<h1>Authorization error</h1>\n<p class=\"error\">Error " + std::to_string(status) + ": ";
    append_html_escaped(page, error);
    page += "</p>\n<p class=\"lead\">";
    append_html_escaped(page, why);
    page += "</p>\n";
    page += kFoot;
    return page;
}

}  // namespace zelo::devstack
