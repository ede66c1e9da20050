#include "devstack/dashboard.hpp"

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "devstack/dashboard_files.hpp"
#include "devstack/dashboard_page.hpp"
#include "devstack/replies.hpp"
#include "devstack/tokens.hpp"

namespace zelo::devstack {
namespace {

struct SignedInUser {
    std::string uid;
    std::string email;
};

std::string email_of(Data& data, std::string_view uid) {
    const AccountRecord* record = data.find_by_uid(uid);
    return record != nullptr ? record->account.email : std::string();
}

// Trades a custom token for a session. Every attempt is recorded, so tests can tell a real hand-over from a
// made-up one.
std::optional<std::string> exchange(Data& data, const std::string& token, SignedInUser& user) {
    Exchange record{token, {}, {}, false};
    const auto issued = data.custom_tokens.find(token);
    if (issued != data.custom_tokens.end()) {
        record.uid = issued->second.uid;
        record.email = email_of(data, record.uid);
        record.accepted = !issued->second.used && data.now() < issued->second.expires;
        issued->second.used = true;
    }
    data.exchanges.push_back(record);
    if (!record.accepted)
        return std::nullopt;
    user = SignedInUser{record.uid, record.email};
    std::string session = new_session_id();
    data.sessions[session] = record.uid;
    return session;
}

void reply_user(httplib::Response& response, const SignedInUser& user) {
    JsonValue answer;
    answer["uid"] = user.uid;
    answer["email"] = user.email;
    reply_json(response, 200, answer);
}

void answer_exchange(Core& core, const httplib::Request& request, httplib::Response& response) {
    const auto body = read_json(request.body, DuplicateKeys::KeepLast);
    const std::optional<std::string_view> token = body ? json_string(*body, "token") : std::nullopt;
    SignedInUser user;
    const std::optional<std::string> session =
        core.update([&](Data& data) { return exchange(data, std::string(token.value_or("")), user); });
    if (!session) {
        reply_json(response, 401, JsonValue{{"error", "invalid token"}});
        return;
    }
    response.set_header("Set-Cookie",
                        std::string(kSessionCookie) + "=" + *session + "; Path=/; HttpOnly; SameSite=Lax");
    reply_user(response, user);
}

// The value of the session cookie in a Cookie header ("a=b; devstack_session=X").
std::optional<std::string> session_cookie(const httplib::Request& request) {
    const std::string header = request.get_header_value("Cookie");
    for (const std::string_view pair : split_on(header, ';')) {
        const std::string_view trimmed = trim_unicode_whitespace(pair);
        const size_t equals = trimmed.find('=');
        if (equals != std::string_view::npos && trimmed.substr(0, equals) == kSessionCookie)
            return std::string(trimmed.substr(equals + 1));
    }
    return std::nullopt;
}

// The user whose session the request's cookie names.
std::optional<SignedInUser> signed_in_user(Core& core, const httplib::Request& request) {
    const std::optional<std::string> session = session_cookie(request);
    return core.data().with([&](Data& data) -> std::optional<SignedInUser> {
        const auto found = session ? data.sessions.find(*session) : data.sessions.end();
        if (found == data.sessions.end())
            return std::nullopt;
        return SignedInUser{found->second, email_of(data, found->second)};
    });
}

void answer_me(Core& core, const httplib::Request& request, httplib::Response& response) {
    const std::optional<SignedInUser> user = signed_in_user(core, request);
    if (!user) {
        reply_json(response, 401, JsonValue{{"error", "not signed in"}});
        return;
    }
    reply_user(response, *user);
}

// A POST of the dashboard's own page: browsers send Origin with every POST, and Sec-Fetch-Site where they
// support it. The session cookie is SameSite=Lax, which keeps it off other sites' POSTs but not off those of
// another port on 127.0.0.1 (ports do not make a site), where any local server's page lives; the Host check
// also turns away pages that reach us by DNS rebinding.
bool from_own_page(const Listener& listener, const httplib::Request& request) {
    if (!names_this_server(request, listener.port()) || request.get_header_value_count("Origin") != 1)
        return false;
    const std::string fetch_site = request.get_header_value("Sec-Fetch-Site");
    return request.get_header_value("Origin") ==
               "http://" + ascii_lowercase_copy(request.get_header_value("Host")) &&
           (fetch_site.empty() || fetch_site == "same-origin");
}

// The notifications button: one new unread notification for the signed-in user, created now.
void answer_add_notification(const Listener& listener, Core& core, const httplib::Request& request,
                             httplib::Response& response) {
    if (!from_own_page(listener, request)) {
        reply_json(response, 403, JsonValue{{"error", "cross-site request refused"}});
        return;
    }
    const std::optional<SignedInUser> user = signed_in_user(core, request);
    if (!user) {
        reply_json(response, 401, JsonValue{{"error", "not signed in"}});
        return;
    }
    NotificationSeed seed;
    seed.agent_id = kDemoNotificationAgentId;
    seed.agent_name = kDemoNotificationAgentName;
    seed.project_slug = "demo";
    seed.message = kDemoNotificationMessage;
    const std::string id = core.update([&](Data& data) { return data.add_notification(user->uid, seed); });
    reply_json(response, 200, JsonValue{{"id", id}});
}

// A file of the dashboard as an attachment: saved, never shown, by whoever follows the link.
void answer_file(const httplib::Request& request, httplib::Response& response) {
    const std::optional<DashboardFile> file = dashboard_file(request.matches[1].str());
    if (!file) {
        response.status = 404;
        response.set_content("No such file.\n", "text/plain; charset=utf-8");
        return;
    }
    response.status = 200;
    response.set_header("Content-Disposition", "attachment; filename=\"" + request.matches[1].str() + "\"");
    response.set_header("Cache-Control", "no-store");
    response.set_content(file->bytes, file->content_type);
}

void answer_page(const httplib::Request& request, httplib::Response& response) {
    const std::string_view path = request.path;
    if (path.starts_with("/api/") || path.starts_with("/_devstack/")) {
        reply_json(response, 404, JsonValue{{"error", "not found"}});
        return;
    }
    response.status = 200;
    response.set_header("Cache-Control", "no-store");
    response.set_content(dashboard_page(utf8_replace_invalid(path), query_of(request)),
                         "text/html; charset=utf-8");
}

}  // namespace

void add_dashboard_routes(Listener& listener, Core& core) {
    httplib::Server& server = listener.server();
    server.Post("/api/exchange",
                [&listener, &core](const httplib::Request& request, httplib::Response& response) {
                    core.serve(kExchange, listener, request, response,
                               [&core](const httplib::Request& own_request, httplib::Response& own) {
                                   answer_exchange(core, own_request, own);
                               });
                });
    server.Get("/api/me", [&core](const httplib::Request& request, httplib::Response& response) {
        answer_me(core, request, response);
    });
    server.Post("/api/notifications",
                [&listener, &core](const httplib::Request& request, httplib::Response& response) {
                    answer_add_notification(listener, core, request, response);
                });
    server.Get("/files/([A-Za-z0-9._-]+)",
               [&listener, &core](const httplib::Request& request, httplib::Response& response) {
                   core.serve(kFile, listener, request, response, answer_file);
               });
    // Through the core like the API routes, so that a test sees which pages were asked for and can put a page
    // of its own in place of the next one.
    server.Get(".*", [&listener, &core](const httplib::Request& request, httplib::Response& response) {
        core.serve(kPage, listener, request, response, answer_page);
    });
    // Whatever the answer, a URL that carries a sign-in token is never kept by a cache.
    server.set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.has_param(kAuthTokenParam) && !response.has_header("Cache-Control")) {
            response.set_header("Cache-Control", "no-store");
        }
    });
}

}  // namespace zelo::devstack
