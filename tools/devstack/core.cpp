/*
 * Keeps the devstack's shared records (accounts, tokens and notification documents), persists part
 * of them to the state file, and answers requests through scripted replies, with small helpers for
 * reading requests. Core::serve takes the data lock once to record the request and to take the
 * route's next scripted reply and delay. It then waits outside the lock, and that wait ends early
 * once stop() has been called. Load and save each take m_save_mutex before the data lock, so the
 * two never overlap.
 */
#include "devstack/core.hpp"

#include <algorithm>
#include <utility>

#include "base/form_urlencoded.hpp"
#include "base/text.hpp"
#include "devstack/state_codec.hpp"
#include "devstack/timestamps.hpp"
#include "devstack/tokens.hpp"

namespace zelo::devstack {

AccountRecord* Data::find_by_email(std::string_view email) {
    // A linear scan that returns the first match.
    const auto found = std::find_if(accounts.begin(), accounts.end(), [email](const AccountRecord& record) {
        return ascii_iequals(record.account.email, email);
    });
    return found == accounts.end() ? nullptr : &*found;
}

AccountRecord* Data::find_by_uid(std::string_view uid) {
    const auto found = std::find_if(accounts.begin(), accounts.end(),
                                    [uid](const AccountRecord& record) { return record.account.uid == uid; });
    return found == accounts.end() ? nullptr : &*found;
}

// Emails are stored lower-cased, so later comparisons only need ASCII case folding.
std::string Data::add_account(Account account) {
    account.email = ascii_lowercase_copy(account.email);
    // An empty uid reuses the uid of an account that has the same email. For example, adding {uid
    // "", email "A@x"} over {uid "u1", email "a@x"} yields uid "u1", and the old record is erased.
    if (account.uid.empty()) {
        const AccountRecord* same_email = find_by_email(account.email);
        account.uid = same_email != nullptr ? same_email->account.uid : new_uid();
    }
    // One account per uid and per email: the new one replaces both namesakes.
    std::erase_if(accounts, [&account](const AccountRecord& record) {
        return record.account.uid == account.uid || ascii_iequals(record.account.email, account.email);
    });
    // The uid is copied before the account is moved into the vector.
    std::string uid = account.uid;
    // A replacement account starts again with no failed sign-ins.
    accounts.push_back(AccountRecord{std::move(account), 0});
    return uid;
}

IssuedTokens Data::issue_tokens(const Account& account) {
    IssuedTokens issued{new_id_token(account.uid, account.email, token_lifetime), new_refresh_token(),
                        token_lifetime};
    // Expiry is measured on the devstack's clock, so advancing clock_offset expires the token.
    // Changing token_lifetime later leaves this expiry as it is.
    id_tokens[issued.id_token] = IssuedIdToken{account.uid, now() + token_lifetime};
    // Refresh tokens carry no expiry here.
    refresh_tokens[issued.refresh_token] = account.uid;
    return issued;
}

std::optional<std::string> Data::uid_of_id_token(std::string_view id_token) const {
    const auto issued = id_tokens.find(id_token);
    // A token counts as expired from the exact moment of its expiry. Expired entries stay in the
    // map.
    if (issued == id_tokens.end() || now() >= issued->second.expires)
        return std::nullopt;
    return issued->second.uid;
}

std::string Data::add_notification(const std::string& uid, NotificationSeed seed) {
    if (seed.id.empty())
        seed.id = new_document_id();
    // The time is truncated to microseconds to match what the document stores. A new document gets
    // this same moment as both its create and update time.
    const Clock::time_point written = to_microseconds(now());
    StoredNotification stored{std::move(seed.agent_id),
                              std::move(seed.agent_name),
                              std::move(seed.project_slug),
                              std::move(seed.message),
                              seed.read,
                              std::nullopt,
                              written,
                              written};
    // created_at stays empty unless the field is Present. A Present field with no value takes the
    // write time.
    if (seed.created_at_field == CreatedAtField::Present)
        stored.created_at = to_microseconds(seed.created_at.value_or(written));
    // operator[] creates the user's collection on first use.
    NotificationDocuments& documents = notifications[uid];
    // Writing over a document keeps the moment it was created, as the database does.
    if (const auto old = documents.find(seed.id); old != documents.end())
        stored.create_time = old->second.create_time;
    // Overwriting a document gives it the new update_time and the new content.
    documents.insert_or_assign(seed.id, std::move(stored));
    return seed.id;
}

std::optional<std::string> notification_fault(std::string_view uid, const NotificationSeed& seed) {
    // Both become segments of the document's name; "." and ".." would make it a path that means another.
    const auto segment_fault = [](std::string_view what,
                                  std::string_view segment) -> std::optional<std::string> {
        // An empty id passes this check, because add_notification then generates one.
        if (segment.find('/') != std::string_view::npos || segment == "." || segment == "..")
            return std::string(what) + " must not contain '/' nor be \".\" or \"..\"";
        return std::nullopt;
    };
    if (uid.empty())
        return std::string("uid must not be empty");
    if (auto fault = segment_fault("uid", uid))
        return fault;
    return segment_fault("id", seed.id);
}

Core::Core(std::string web_api_key, std::filesystem::path state_file, StateReport report)
    : m_web_api_key(std::move(web_api_key)), m_state_file(std::move(state_file), std::move(report)) {}

void Core::load_state() {
    // Holding the save mutex keeps a concurrent save from writing between this read and the
    // restore.
    const std::lock_guard lock(m_save_mutex);
    const std::optional<std::string> text = m_state_file.read();
    // When there is nothing to read, the in-memory data is kept unchanged.
    if (!text)
        return;
    Expected<SavedState, std::string> saved = decode_state(*text);
    if (!saved) {
        m_state_file.set_aside(saved.error());
        return;
    }
    m_data.with([&saved](Data& data) { restore_state(data, std::move(*saved)); });
}

void Core::save_state() {
    // Checked before any lock, so a memory-only Core never encodes anything.
    if (!m_state_file.enabled())
        return;
    const std::lock_guard lock(m_save_mutex);
    // Only the encoding runs under the data lock. The file write happens after that lock is
    // released but still under the save mutex.
    const std::string text = m_data.with([](const Data& data) { return encode_state(data); });
    m_state_file.write(text);
}

namespace {

// The head announces the whole body; the provider writes the first bytes, then ends the connection, which the
// server library treats as a write it could not finish.
void serve_cut_short(const Listener& listener, int remote_port, const Reply& reply,
                     httplib::Response& response) {
    // The cut is clamped to the body size. A 10-byte body with hang_up_after_bytes 4 sends bytes
    // 0–3; with 20 it sends all 10 bytes and still hangs up.
    const std::size_t sent = std::min(*reply.hang_up_after_bytes, reply.body.size());
    response.set_content_provider(reply.body.size(), reply.content_type,
                                  [&listener, remote_port, body = reply.body, sent](
                                      std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      // The body is captured by copy because the provider runs
                                      // after serve has returned.
                                      if (offset < sent) {
                                          sink.write(body.data() + offset, sent - offset);
                                      }
                                      listener.close_connection(remote_port);
                                      // Returning false on the first call means the provider is
                                      // never asked for more.
                                      return false;
                                  });
}

}  // namespace

void Core::serve(std::string_view route, const Listener& listener, const httplib::Request& request,
                 httplib::Response& response, const Handler& own) {
    // The request is copied before taking the lock, so the locked section stays short.
    SeenRequest seen{std::string(route), std::string(query_of(request)),
                     request.get_header_value("Authorization"), request.get_header_value("Content-Type"),
                     request.body, request.path, request.get_header_value("User-Agent")};
    struct Plan {
        std::optional<Reply> scripted;
        std::chrono::milliseconds delay{0};
    };
    const Plan plan = m_data.with([&](Data& data) {
        // Every request is recorded, including ones later cut off by stop.
        data.requests.push_back(std::move(seen));
        Plan planned;
        if (const auto queue = data.scripted.find(route);
            queue != data.scripted.end() && !queue->second.empty()) {
            // Scripted replies are used once each, first in first out per route. A route's delay
            // stays until it is replaced.
            planned.scripted = std::move(queue->second.front());
            queue->second.pop_front();
        }
        if (const auto delay = data.delays.find(route); delay != data.delays.end())
            planned.delay = delay->second;
        return planned;
    });

    // The two delays add: a 200 ms route delay plus a 50 ms scripted delay gives 250 ms.
    const auto delay = plan.delay + (plan.scripted ? plan.scripted->delay : std::chrono::milliseconds(0));
    if (delay > std::chrono::milliseconds(0) && !wait(delay)) {
        listener.close_connection(request.remote_port);
        return;
    }
    if (!plan.scripted) {
        own(request, response);
        return;
    }
    // Closing without a reply overrides the scripted status and body.
    if (plan.scripted->close_without_reply) {
        listener.close_connection(request.remote_port);
        return;
    }
    // The status is set first so that the cut-short reply's head carries it too.
    response.status = plan.scripted->status;
    if (plan.scripted->hang_up_after_bytes) {
        serve_cut_short(listener, request.remote_port, *plan.scripted, response);
        return;
    }
    response.set_content(plan.scripted->body, plan.scripted->content_type);
}

void Core::stop() {
    {
        const std::lock_guard lock(m_stop_mutex);
        // The flag is set under the mutex so that a waiter checking the predicate cannot miss it.
        m_stopping = true;
    }
    m_stop_requested.notify_all();
}

bool Core::wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(m_stop_mutex);
    // The predicate returns true at once if stopping has already begun, so wait reports false
    // without sleeping.
    return !m_stop_requested.wait_for(lock, delay, [this] { return m_stopping; });
}

std::string_view query_of(const httplib::Request& request) {
    const std::string_view target = request.target;
    // The raw target is used, so the query stays undecoded.
    const size_t question = target.find('?');
    return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    // The first pair with the name wins, and later duplicates are ignored.
    while (std::optional<FormPair> pair = next_query_pair(query)) {
        if (pair->first == name)
            return std::move(pair->second);
    }
    return std::nullopt;
}

std::string media_type_of(const httplib::Request& request) {
    const std::string content_type = ascii_lowercase_copy(request.get_header_value("Content-Type"));
    // With no ';', find gives npos and the whole value is kept.
    const std::string_view media_type = std::string_view(content_type).substr(0, content_type.find(';'));
    return std::string(trim_unicode_whitespace(media_type));
}

bool has_api_key(const httplib::Request& request, std::string_view web_api_key) {
    const std::optional<std::string> key = query_value(query_of(request), "key");
    // A request with no key fails, and a key must match exactly.
    return key && *key == web_api_key;
}

// The scheme is compared ignoring case (RFC 9110 §11.1).
std::optional<std::string> bearer_token(const httplib::Request& request) {
    const std::string authorization = request.get_header_value("Authorization");
    constexpr std::string_view kScheme = "bearer ";
    // "Bearer " with nothing after it yields nullopt. Otherwise the token is the rest of the
    // header, untrimmed.
    if (authorization.size() <= kScheme.size() ||
        !ascii_iequals(std::string_view(authorization).substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    return authorization.substr(kScheme.size());
}

// A web page in a browser on this machine reaches loopback too. Through DNS rebinding (its own host name
// made to resolve to 127.0.0.1) it would even read the answers, but its requests still name that host in
// Host, so only the names of this server itself pass.
bool names_this_server(const httplib::Request& request, std::uint16_t port) {
    // Zero Host headers or more than one are refused.
    if (request.get_header_value_count("Host") != 1)
        return false;
    const std::string host = request.get_header_value("Host");
    const std::string port_suffix = ":" + std::to_string(port);
    if (!host.ends_with(port_suffix))
        return false;
    // For Host "localhost:8080" on port 8080 the name is "localhost". "[::1]:8080" does not pass.
    const std::string_view name = std::string_view(host).substr(0, host.size() - port_suffix.size());
    // Host names ignore case (RFC 3986 §3.2.2).
    return name == "127.0.0.1" || ascii_iequals(name, "localhost");
}

}  // namespace zelo::devstack
