/*
 * Serves the devstack's control routes under /_devstack, which let a test script shape and inspect
 * the fake servers. Every route is wrapped by guarded, which checks that the caller is on
 * loopback, that the Host header names this listener and, for POST routes, that the body is JSON.
 * Each answer function then reads its body through Fields, which keeps only the first fault. Every
 * field is read before the fault is checked, so any fault becomes one 400 reply. Otherwise the
 * answer changes the shared Data through core.data().with or core.update, or changes
 * UpdateReleases, and replies 204, or 200 with JSON.
 */
#include "devstack/control.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "devstack/replies.hpp"
#include "devstack/timestamps.hpp"

namespace zelo::devstack {
namespace {

// Longest delay a script may ask for: an hour is already far past any client's patience.
constexpr std::uint64_t kMaxDelayMs = 3'600'000;
// Longest lifetime or clock step: ten years.
constexpr std::uint64_t kMaxSeconds = 10ULL * 366 * 24 * 3600;

struct BadRequest {
    std::string why;
};

// These are the only names fail-next and delay accept as a route; Fields::route rejects anything
// else.
constexpr std::array<std::string_view, 14> kRoutes{
    kSignInWithPassword, kRefresh,        kMint,      kExchange,      kPage,        kFile,
    kRunQuery,           kSignInWithIdp,  kAuthorize, kChooseAccount, kGoogleToken, kUpdateManifest,
    kUpdatePackage,      kUpdateSignature};

bool is_route_name(std::string_view name) {
    for (const std::string_view route : kRoutes) {
        if (route == name)
            return true;
    }
    return false;
}

// Joins every route name with ", " for the error message. An empty list would give an empty
// string.
std::string route_names() {
    std::string names;
    for (const std::string_view route : kRoutes) {
        if (!names.empty())
            names += ", ";
        names += route;
    }
    return names;
}

enum class Presence { Required, Optional };

// Reads the members of one control request; each getter notes the first fault.
class Fields {
  public:
    // Duplicate keys are refused at parse time. On any parse failure m_object stays an empty
    // object, so later getters find no members and add no fault of their own, since the first
    // fault is kept.
    explicit Fields(const std::string& body) {
        auto parsed = read_json(body, DuplicateKeys::Reject);
        if (!parsed || !parsed->is_object())
            m_fault = "the body must be a JSON object";
        else
            m_object = std::move(*parsed);
    }

    // An absent optional member gives nullopt without a fault. A member of the wrong type is a
    // fault even when optional, and that includes null.
    std::optional<std::string> text(std::string_view key, Presence presence) {
        const nlohmann::json* member = json_object_member(m_object, key);
        if (member == nullptr) {
            if (presence == Presence::Required)
                fail(std::string(key) + " is required");
            return std::nullopt;
        }
        if (!member->is_string()) {
            fail(std::string(key) + " must be a string");
            return std::nullopt;
        }
        return member->get<std::string>();
    }

    // The range is inclusive at both ends. For status with 100 and 599, the value 600 records
    // "status must be a whole number from 100 to 599". Any value json_u64 does not turn into a
    // number gets the same message.
    std::optional<std::uint64_t> number(std::string_view key, Presence presence, std::uint64_t low,
                                        std::uint64_t high) {
        const nlohmann::json* member = json_object_member(m_object, key);
        if (member == nullptr) {
            if (presence == Presence::Required)
                fail(std::string(key) + " is required");
            return std::nullopt;
        }
        const std::optional<std::uint64_t> value = json_u64(*member);
        if (!value || *value < low || *value > high) {
            fail(std::string(key) + " must be a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high));
            return std::nullopt;
        }
        return value;
    }

    std::optional<bool> flag(std::string_view key, Presence presence) {
        const nlohmann::json* member = json_object_member(m_object, key);
        if (member == nullptr) {
            if (presence == Presence::Required)
                fail(std::string(key) + " is required");
            return std::nullopt;
        }
        if (!member->is_boolean()) {
            fail(std::string(key) + " must be true or false");
            return std::nullopt;
        }
        return member->get<bool>();
    }

    // Required, and it must also be one of kRoutes. A name that is present but unknown is still
    // returned, with the fault set.
    std::optional<std::string> route() {
        std::optional<std::string> name = text("route", Presence::Required);
        if (name && !is_route_name(*name))
            fail("route must be one of " + route_names());
        return name;
    }

    // True when the member is there and is null.
    bool is_null(std::string_view key) const {
        const nlohmann::json* member = json_object_member(m_object, key);
        return member != nullptr && member->is_null();
    }

    // The first fault, if any.
    const std::optional<std::string>& fault() const { return m_fault; }

    // Only the first fault is kept, so the reply names the earliest failing check in the order the
    // answer reads its fields.
    void fail(std::string why) {
        if (!m_fault)
            m_fault = std::move(why);
    }

  private:
    nlohmann::json m_object = nlohmann::json::object();
    std::optional<std::string> m_fault;
};

JsonValue to_json(const Exchange& exchange) {
    JsonValue value;
    value["token"] = exchange.token;
    value["uid"] = exchange.uid;
    value["email"] = exchange.email;
    value["accepted"] = exchange.accepted;
    return value;
}

JsonValue to_json(const SeenRequest& request) {
    JsonValue value;
    value["route"] = request.route;
    value["query"] = request.query;
    value["authorization"] = request.authorization;
    value["content_type"] = request.content_type;
    value["body"] = request.body;
    return value;
}

// Every validation failure replies 400 with the body {"error": why}.
void reply_bad_request(httplib::Response& response, const std::string& why) {
    reply_json(response, 400, JsonValue{{"error", why}});
}

// 204 with no body, used by the routes that only change state.
void reply_done(httplib::Response& response) {
    response.status = 204;
}

// Builds one scripted reply and appends it to the list for its route, so repeated calls queue
// replies in call order. Defaults are status 200, an empty body, application/json, no delay and a
// normal close.
void answer_fail_next(Core& core, const httplib::Request& request, httplib::Response& response) {
    Fields fields(request.body);
    const auto route = fields.route();
    Reply reply;
    reply.status = static_cast<int>(fields.number("status", Presence::Optional, 100, 599).value_or(200));
    reply.body = fields.text("body", Presence::Optional).value_or("");
    reply.content_type = fields.text("content_type", Presence::Optional).value_or("application/json");
    reply.delay =
        std::chrono::milliseconds(fields.number("delay_ms", Presence::Optional, 0, kMaxDelayMs).value_or(0));
    reply.close_without_reply = fields.flag("close_without_reply", Presence::Optional).value_or(false);
    // The upper bound is the body's length, so this must run after the body is read. With body
    // "abc" the accepted values are 0 to 3.
    if (const auto sent = fields.number("hang_up_after_bytes", Presence::Optional, 0, reply.body.size()))
        reply.hang_up_after_bytes = static_cast<std::size_t>(*sent);
    if (fields.fault()) {
        reply_bad_request(response, *fields.fault());
        return;
    }
    // The route is dereferenced only after the fault check; a missing or unknown route has already
    // set a fault and returned 400.
    core.data().with([&](Data& data) { data.scripted[*route].push_back(std::move(reply)); });
    reply_done(response);
}

void answer_add_account(Core& core, const httplib::Request& request, httplib::Response& response) {
    Fields fields(request.body);
    Account account;
    account.uid = fields.text("uid", Presence::Optional).value_or("");
    account.email = fields.text("email", Presence::Required).value_or("");
    account.password = fields.text("password", Presence::Required).value_or("");
    account.disabled = fields.flag("disabled", Presence::Optional).value_or(false);
    // The empty-email check runs only when no other fault was recorded, so a type or presence
    // fault is reported first.
    if (!fields.fault() && account.email.empty())
        reply_bad_request(response, "email must not be empty");
    else if (fields.fault())
        reply_bad_request(response, *fields.fault());
    else
        reply_json(response, 200,
                   JsonValue{{"uid", core.update([&](Data& data) { return data.add_account(account); })}});
}

void answer_add_notification(Core& core, const httplib::Request& request, httplib::Response& response) {
    Fields fields(request.body);
    const std::string uid = fields.text("uid", Presence::Required).value_or("");
    NotificationSeed seed;
    seed.id = fields.text("id", Presence::Optional).value_or("");
    seed.agent_id = fields.text("agent_id", Presence::Optional).value_or("");
    seed.agent_name = fields.text("agent_name", Presence::Optional).value_or("");
    seed.project_slug = fields.text("project_slug", Presence::Optional).value_or("");
    seed.message = fields.text("message", Presence::Optional).value_or("");
    seed.read = fields.flag("read", Presence::Optional).value_or(false);
    // created_at has three accepted shapes. Null marks the field Missing. A string must parse as a
    // timestamp. Absence leaves the seed's default untouched. Any other type fails in text().
    if (fields.is_null("created_at")) {
        seed.created_at_field = CreatedAtField::Missing;
    } else if (const auto text = fields.text("created_at", Presence::Optional)) {
        seed.created_at = parse_timestamp(*text);
        if (!seed.created_at)
            fields.fail("created_at must be a time like 2026-12-14T03:04:05.123456Z, or null");
    }
    // The seed's own check runs even after a field fault, but its message is used only when
    // nothing failed earlier.
    if (std::optional<std::string> fault = notification_fault(uid, seed); fault && !fields.fault())
        fields.fail(std::move(*fault));
    if (fields.fault()) {
        reply_bad_request(response, *fields.fault());
        return;
    }
    // Replies 200 with the id that add_notification returns for the stored notification.
    reply_json(response, 200, JsonValue{{"id", core.update([&](Data& data) {
                                             return data.add_notification(uid, std::move(seed));
                                         })}});
}

void answer_token_lifetime(Core& core, const httplib::Request& request, httplib::Response& response) {
    Fields fields(request.body);
    // Zero is allowed, up to kMaxSeconds. The new lifetime replaces the old one.
    const auto seconds = fields.number("seconds", Presence::Required, 0, kMaxSeconds);
    if (fields.fault()) {
        reply_bad_request(response, *fields.fault());
        return;
    }
    core.data().with([&](Data& data) { data.token_lifetime = std::chrono::seconds(*seconds); });
    reply_done(response);
}

void answer_delay(Core& core, const httplib::Request& request, httplib::Response& response) {
    Fields fields(request.body);
    const auto route = fields.route();
    const auto delay_ms = fields.number("delay_ms", Presence::Required, 0, kMaxDelayMs);
    if (fields.fault()) {
        reply_bad_request(response, *fields.fault());
        return;
    }
    // Replaces any earlier delay for the same route rather than adding to it.
    core.data().with([&](Data& data) { data.delays[*route] = std::chrono::milliseconds(*delay_ms); });
    reply_done(response);
}

void answer_enumeration_protection(Core& core, const httplib::Request& request, httplib::Response& response) {
    Fields fields(request.body);
    const auto enabled = fields.flag("enabled", Presence::Required);
    if (fields.fault()) {
        reply_bad_request(response, *fields.fault());
        return;
    }
    core.data().with([&](Data& data) {
        // true selects Protected and false selects Revealed; anything else fails in flag().
        data.email_enumeration = *enabled ? EmailEnumeration::Protected : EmailEnumeration::Revealed;
    });
    reply_done(response);
}

void answer_advance_clock(Core& core, const httplib::Request& request, httplib::Response& response) {
    Fields fields(request.body);
    const auto seconds = fields.number("seconds", Presence::Required, 0, kMaxSeconds);
    if (fields.fault()) {
        reply_bad_request(response, *fields.fault());
        return;
    }
    // Steps are cumulative: two calls with 60 move the clock forward 120 seconds. The lower bound
    // of 0 means it never moves back.
    core.data().with([&](Data& data) { data.clock_offset += std::chrono::seconds(*seconds); });
    reply_done(response);
}

// Maps the four accepted signing names; any other string gives nullopt.
std::optional<UpdateSigning> signing_named(std::string_view name) {
    if (name == "prehashed")
        return UpdateSigning::Prehashed;
    if (name == "legacy")
        return UpdateSigning::Legacy;
    if (name == "other-key")
        return UpdateSigning::OtherKey;
    if (name == "tampered")
        return UpdateSigning::Tampered;
    return std::nullopt;
}

void answer_update_release(UpdateReleases& releases, const httplib::Request& request,
                           httplib::Response& response) {
    Fields fields(request.body);
    UpdateRelease release;
    release.version = fields.text("version", Presence::Required).value_or("");
    // notes and platform fall back to the values a default UpdateRelease already holds, not to
    // empty strings.
    release.notes = fields.text("notes", Presence::Optional).value_or(release.notes);
    release.pub_date = fields.text("pub_date", Presence::Optional).value_or("");
    release.package_file = fields.text("package_path", Presence::Optional).value_or("");
    release.platform = fields.text("platform", Presence::Optional).value_or(release.platform);
    if (const auto signing = fields.text("signing", Presence::Optional)) {
        const std::optional<UpdateSigning> named = signing_named(*signing);
        if (!named)
            fields.fail("signing must be prehashed, legacy, other-key or tampered");
        // An unknown name records a fault but still stores Prehashed. The fault check below
        // returns 400 before the release is used.
        release.signing = named.value_or(UpdateSigning::Prehashed);
    }
    release.package_missing = fields.flag("package_missing", Presence::Optional).value_or(false);
    if (fields.fault()) {
        reply_bad_request(response, *fields.fault());
        return;
    }
    // UpdateReleases can refuse a release that passed field checks, and its message becomes the
    // 400 error.
    if (auto offered = releases.set(std::move(release)); !offered) {
        reply_bad_request(response, offered.error());
        return;
    }
    reply_done(response);
}

void answer_exchanges(Core& core, httplib::Response& response) {
    JsonValue list = JsonValue::array();
    // The list is built inside with and sent after it returns.
    core.data().with([&](const Data& data) {
        for (const Exchange& exchange : data.exchanges)
            list.push_back(to_json(exchange));
    });
    reply_json(response, 200, list);
}

void answer_requests(Core& core, const httplib::Request& request, httplib::Response& response) {
    // An optional ?route= filter: without it every recorded request is listed, with it only exact
    // matches.
    const std::optional<std::string> route = query_value(query_of(request), "route");
    JsonValue list = JsonValue::array();
    core.data().with([&](const Data& data) {
        for (const SeenRequest& seen : data.requests) {
            if (!route || seen.route == *route)
                list.push_back(to_json(seen));
        }
    });
    reply_json(response, 200, list);
}

// The servers bind 127.0.0.1 only; the check keeps that promise should the binding ever widen.
bool from_loopback(const httplib::Request& request) {
    // Accepts any 127.x.x.x IPv4 address or the IPv6 loopback ::1.
    return request.remote_addr.starts_with("127.") || request.remote_addr == "::1";
}

enum class Body { None, Json };

using ControlAnswer = std::function<void(Core&, const httplib::Request&, httplib::Response&)>;

// Checks run in a fixed order: 403 for a non-loopback peer, 403 for a Host header that does not
// name this port, 415 for a non-JSON body on JSON routes, then the answer. listener and core are
// captured by reference and must outlive the server.
httplib::Server::Handler guarded(const Listener& listener, Core& core, Body body, ControlAnswer answer) {
    return [&listener, &core, body, answer](const httplib::Request& request, httplib::Response& response) {
        if (!from_loopback(request)) {
            reply_json(response, 403, JsonValue{{"error", "loopback only"}});
            return;
        }
        if (!names_this_server(request, listener.port())) {
            reply_json(response, 403,
                       JsonValue{{"error", "Host must be 127.0.0.1:" + std::to_string(listener.port()) +
                                               " or localhost:" + std::to_string(listener.port())}});
            return;
        }
        // A page of another site can POST a form or text/plain without asking; any other type needs a CORS
        // preflight, which these routes never answer. So requiring JSON keeps such pages from scripting.
        if (body == Body::Json && media_type_of(request) != "application/json") {
            reply_json(response, 415, JsonValue{{"error", "Content-Type must be application/json"}});
            return;
        }
        answer(core, request, response);
    };
}

}  // namespace

// GET routes use Body::None, so they skip the content-type check. update-release adapts its answer
// to the ControlAnswer signature by capturing releases by reference, so releases must outlive the
// server too.
void add_control_routes(Listener& listener, Core& core, UpdateReleases& releases) {
    httplib::Server& server = listener.server();
    server.Get("/_devstack/exchanges", guarded(listener, core, Body::None,
                                               [](Core& c, const httplib::Request&, httplib::Response& r) {
                                                   answer_exchanges(c, r);
                                               }));
    server.Get("/_devstack/requests", guarded(listener, core, Body::None, answer_requests));
    server.Post("/_devstack/fail-next", guarded(listener, core, Body::Json, answer_fail_next));
    server.Post("/_devstack/accounts", guarded(listener, core, Body::Json, answer_add_account));
    server.Post("/_devstack/notifications", guarded(listener, core, Body::Json, answer_add_notification));
    server.Post("/_devstack/token-lifetime", guarded(listener, core, Body::Json, answer_token_lifetime));
    server.Post("/_devstack/delay", guarded(listener, core, Body::Json, answer_delay));
    server.Post("/_devstack/enumeration-protection",
                guarded(listener, core, Body::Json, answer_enumeration_protection));
    server.Post("/_devstack/advance-clock", guarded(listener, core, Body::Json, answer_advance_clock));
    server.Post("/_devstack/update-release",
                guarded(listener, core, Body::Json,
                        [&releases](Core&, const httplib::Request& request, httplib::Response& response) {
                            answer_update_release(releases, request, response);
                        }));
}

}  // namespace zelo::devstack
