#include "support/google_browser.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/form_urlencoded.hpp"
#include "base/url.hpp"
#include "support/raw_http.hpp"

namespace zelo::test {
namespace {

struct Target {
    std::string host;
    int port = 0;
    std::string path_and_query;

    std::string origin() const { return "http://" + host + ":" + std::to_string(port); }
    // Ends without the blank line that closes the head; callers append "\r\n" alone, or more
    // headers followed by the body.
    std::string head(const std::string& method, const std::string& path) const {
        return method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
               "\r\nConnection: close\r\n";
    }
};

// The status of a raw answer, 0 when there is none.
int status_of(const std::string& answer) {
    // For "HTTP/1.1 302 Found\r\n..." the three characters from offset 9 are "302". An empty
    // answer, a shorter one or another protocol version gives 0, which matches no expected status.
    return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str())
                                                                  : 0;
}

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

Expected<Target, std::string> target_of(const std::string& text) {
    auto url = parse_url(text);
    // Only plain http is accepted, since raw_http speaks no TLS.
    if (!url || url->scheme() != "http") {
        return make_unexpected("not an http URL: " + text);
    }
    // A URL without a port falls back to the scheme's known default, and to 80 if there is none.
    Target target{std::string(url->hostname()), url->port_or_known_default().value_or(80),
                  std::string(url->path())};
    if (auto query = url->query()) {
        target.path_and_query += "?" + std::string(*query);
    }
    return target;
}

// The chooser page's form: where it posts, its hidden fields, and its buttons (name, value, text).
struct Button {
    std::string name, value, text;
};
struct ChooserForm {
    std::string action;
    std::vector<FormPair> hidden;
    std::vector<Button> buttons;
};

std::string unescape_html(std::string text) {
    // "&amp;" comes last so an escaped ampersand is decoded only once: "&amp;lt;" becomes "&lt;",
    // not "<".
    const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"},  {"&gt;", ">"},   {"&quot;", "\""},
                                                            {"&#39;", "'"}, {"&#x27;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, std::string_view(entity).size(), plain);
        }
    }
    return text;
}

// Only ASCII letters are folded, so the result keeps the input's length and every index found in
// it is valid in the original.
std::string lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The double-quoted value of the attribute NAME in TAG (the text between "<" and ">").
std::string attribute(std::string_view tag, std::string_view name) {
    // The leading space keeps "name" from matching inside e.g. "data-name". The search runs on the
    // lowercased tag, but the value is cut from the original, so its case survives.
    const std::string wanted = " " + std::string(name) + "=\"";
    const std::string low = lower(std::string(tag));
    const auto at = low.find(wanted);
    if (at == std::string::npos) {
        return {};
    }
    const auto begin = at + wanted.size();
    const auto end = tag.find('"', begin);
    return unescape_html(std::string(tag.substr(begin, end - begin)));
}

// Every element named TAG: its attributes' text and, for elements with a closing tag, the text inside
// (tags removed).
std::vector<std::pair<std::string, std::string>> elements(const std::string& page, const std::string& tag) {
    std::vector<std::pair<std::string, std::string>> found;
    const std::string low = lower(page);
    // Tags are searched in the lowercased copy, so "<FORM" and "<form" both match; positions carry
    // over to PAGE because lower keeps lengths.
    for (auto at = low.find("<" + tag); at != std::string::npos; at = low.find("<" + tag, at + 1)) {
        const auto head_end = low.find('>', at);
        if (head_end == std::string::npos) {
            break;
        }
        // The head is the text between the tag name and '>', e.g. ' type="hidden" name="state"'
        // for '<input type="hidden" name="state">'.
        std::string head = page.substr(at + 1 + tag.size(), head_end - at - 1 - tag.size());
        std::string inner;
        if (const auto close = low.find("</" + tag + ">", head_end); close != std::string::npos) {
            bool in_tag = false;
            for (auto i = head_end + 1; i < close; ++i) {
                // Text between '<' and '>' is dropped, so '<span>Use</span> a@b' inside a button
                // reads 'Use a@b'.
                in_tag = page[i] == '<' ? true : page[i] == '>' ? false : in_tag;
                if (!in_tag && page[i] != '>') {
                    inner += page[i];
                }
            }
        }
        found.emplace_back(" " + head, unescape_html(inner));
    }
    return found;
}

ChooserForm read_chooser(const std::string& page) {
    ChooserForm form;
    if (auto forms = elements(page, "form"); !forms.empty()) {
        form.action = attribute(forms.front().first, "action");
    }
    for (const auto& [head, inner] : elements(page, "input")) {
        if (attribute(head, "type") == "hidden") {
            form.hidden.emplace_back(attribute(head, "name"), attribute(head, "value"));
        }
    }
    for (const auto& [head, inner] : elements(page, "button")) {
        form.buttons.push_back({attribute(head, "name"), attribute(head, "value"), inner});
    }
    return form;
}

bool mentions_cancel(const Button& button) {
    // Name, value and visible text are joined, so a button counts as cancel if any of them
    // contains "cancel" in any case.
    return lower(button.name + " " + button.value + " " + button.text).find("cancel") != std::string::npos;
}

}  // namespace

Expected<std::string, std::string> answer_google_chooser(const std::string& authorization_url,
                                                         const GoogleChoice& choice) {
    auto target = target_of(authorization_url);
    if (!target) {
        return make_unexpected(target.error());
    }
    // Raw HTTP, so that the URL goes out and the redirect comes back exactly as written.
    const auto chooser = raw_http(target->origin(), target->head("GET", target->path_and_query) + "\r\n");
    if (status_of(chooser) != 200) {
        return make_unexpected("the authorization URL gave: " + chooser);
    }
    const auto form = read_chooser(body_of(chooser));
    const Button* pressed = nullptr;
    for (const auto& button : form.buttons) {
        // With an email, a button matches when its value equals the email or its text contains it.
        // Without one, the first button that mentions cancel matches.
        const bool wanted = choice
                                ? (button.value == *choice || button.text.find(*choice) != std::string::npos)
                                : mentions_cancel(button);
        // When choosing an account, a cancel button is never pressed, even if its text contains
        // the email.
        if (wanted && !(choice && mentions_cancel(button))) {
            pressed = &button;
            break;
        }
    }
    // Without a form action there is nowhere to post, so that is reported the same as a missing
    // button.
    if (pressed == nullptr || form.action.empty()) {
        return make_unexpected("no such button on the chooser page:\n" + chooser);
    }
    auto fields = form.hidden;
    // A button without a name adds no field to the posted form.
    if (!pressed->name.empty()) {
        fields.emplace_back(pressed->name, pressed->value);
    }
    // A browser posting a form of the page it shows says where the page came from.
    const std::string body = serialize_form_urlencoded(fields);
    const auto answer = raw_http(
        target->origin(), target->head("POST", form.action) + "Origin: " + target->origin() +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto location = raw_header(answer, "Location");
    // Only a 302 that carries a Location counts.
    if (status_of(answer) != 302 || location.empty()) {
        return make_unexpected("the chooser's answer was not a redirect: " + answer);
    }
    return location;
}

Expected<std::string, std::string> fetch_raw(const std::string& url) {
    auto target = target_of(url);
    if (!target) {
        return make_unexpected(target.error());
    }
    auto answer = raw_http(target->origin(), target->head("GET", target->path_and_query) + "\r\n");
    // Any answer is returned, whatever its status; only an empty reply is an error.
    if (answer.empty()) {
        return make_unexpected("no answer from " + url);
    }
    return answer;
}

}  // namespace zelo::test
