// What the stand-ins share: accounts, issued tokens, sessions, notifications, scripted replies, the requests
// seen, the devstack's clock, the state file that keeps some of it across restarts, and the signal that cuts
// waiting answers short when it stops. Thread-safe (every answering thread goes through it); owned by
// Devstack, which outlives the servers that use it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/guarded.hpp"
#include "devstack/devstack.hpp"
#include "devstack/listener.hpp"
#include "devstack/state_file.hpp"

namespace zelo::devstack {

// Wall-clock time, so that an expiry kept in the state file means the same moment after a restart.
using Clock = std::chrono::system_clock;

inline constexpr const char* kProjectId = "zelo-local";
// A sign-in link's custom token is good for five minutes, like the real minting function's.
inline constexpr std::chrono::minutes kCustomTokenLifetime{5};
// How long Google's authorization requests, codes and ID tokens stay good.
inline constexpr std::chrono::minutes kGoogleRequestLifetime{10};
inline constexpr std::chrono::minutes kGoogleCodeLifetime{10};
inline constexpr std::chrono::seconds kGoogleIdTokenLifetime{3600};
// Wrong passwords in a row after which an account refuses every sign-in until it is replaced.
inline constexpr int kMaxFailedSignIns = 5;

struct AccountRecord {
    Account account;
    int failed_sign_ins = 0;  // since the last good sign-in
};

struct IssuedIdToken {
    std::string uid;
    Clock::time_point expires;
};

struct IssuedCustomToken {
    std::string uid;
    Clock::time_point expires;
    bool used = false;
};

struct IssuedTokens {
    std::string id_token;
    std::string refresh_token;
    std::chrono::seconds lifetime{0};
};

// One notification document, as the database keeps it; times to the microsecond.
struct StoredNotification {
    std::string agent_id;
    std::string agent_name;
    std::string project_slug;
    std::string message;
    bool read = false;
    std::optional<Clock::time_point> created_at;  // none: the document has no createdAt field
    Clock::time_point create_time;                // when the document was first written
    Clock::time_point update_time;                // when it was last written
};

// How a Google authorization request bound its code to the verifier the token request must bring
// (RFC 7636 §4.2); None when it sent no code_challenge.
enum class ChallengeMethod { None, Plain, S256 };

// What a Google authorization request asked for; kept while the account chooser waits, then copied into the
// code it leads to.
struct GoogleGrant {
    std::string client_id;
    std::string redirect_uri;
    std::optional<std::string> state;
    std::string code_challenge;
    ChallengeMethod challenge_method = ChallengeMethod::None;
};

// An authorization request waiting for the chooser's answer, or a code waiting for its exchange.
struct PendingGrant {
    GoogleGrant grant;
    std::string email;  // of the account chosen; empty while the chooser waits
    Clock::time_point expires;
};

// An ID token Google's stand-in issued, which the identity toolkit's signInWithIdp takes.
struct IssuedGoogleIdToken {
    std::string email;
    std::string subject;
    Clock::time_point expires;
};

// Document id -> document, in id order, which is the order of their names within one user's collection.
using NotificationDocuments = std::map<std::string, StoredNotification, std::less<>>;

struct Data {
    std::vector<AccountRecord> accounts;
    std::map<std::string, IssuedIdToken, std::less<>> id_tokens;
    std::map<std::string, std::string, std::less<>> refresh_tokens;  // token -> uid
    std::map<std::string, IssuedCustomToken, std::less<>> custom_tokens;
    std::map<std::string, std::string, std::less<>> sessions;                 // cookie value -> uid
    std::map<std::string, NotificationDocuments, std::less<>> notifications;  // by uid
    std::vector<Exchange> exchanges;
    // Google's stand-in, by request id, by code and by token: short-lived, so the state file leaves them out.
    std::map<std::string, PendingGrant, std::less<>> google_requests;
    std::map<std::string, PendingGrant, std::less<>> google_codes;
    std::map<std::string, IssuedGoogleIdToken, std::less<>> google_id_tokens;
    std::vector<SeenRequest> requests;
    std::map<std::string, std::deque<Reply>, std::less<>> scripted;
    std::map<std::string, std::chrono::milliseconds, std::less<>> delays;
    std::chrono::seconds token_lifetime{3600};
    EmailEnumeration email_enumeration = EmailEnumeration::Protected;
    Clock::duration clock_offset{};

    Clock::time_point now() const { return Clock::now() + clock_offset; }
    // Compared ignoring ASCII case.
    AccountRecord* find_by_email(std::string_view email);
    AccountRecord* find_by_uid(std::string_view uid);
    // See Devstack::add_account.
    std::string add_account(Account account);
    // A new ID token and refresh token for the account, with the current lifetime.
    IssuedTokens issue_tokens(const Account& account);
    // The user of an ID token the devstack issued and that has not expired by its clock.
    std::optional<std::string> uid_of_id_token(std::string_view id_token) const;
    // See Devstack::add_notification; the caller has checked the seed with notification_fault.
    std::string add_notification(const std::string& uid, NotificationSeed seed);
};

// Writes the stand-in's own answer.
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Core {
  public:
    // An empty state_file keeps everything in memory.
    explicit Core(std::string web_api_key, std::filesystem::path state_file = {}, StateReport report = {});
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const std::string& web_api_key() const { return m_web_api_key; }
    // For what the state file does not keep; changes to accounts, ID and refresh tokens or sessions go
    // through update().
    Guarded<Data>& data() { return m_data; }

    // Like data().with(fn), then saves the state once the lock is released.
    template <class F>
    auto update(F&& fn) -> std::invoke_result_t<F&, Data&> {
        const SaveOnExit save{*this};
        return m_data.with(fn);
    }

    // Replaces accounts, ID and refresh tokens and sessions with those of the state file, when there is one
    // that makes sense; one that does not is set aside (and reported) and the data stays as it is.
    void load_state();
    // Writes what the state file keeps; nothing happens when that is unchanged or there is no state file.
    void save_state();

    // Records the request under `route`, waits the route's delay, then answers with the route's next scripted
    // reply or else with `own`. When the devstack stops during the wait, the connection closes unanswered.
    void serve(std::string_view route, const Listener& listener, const httplib::Request& request,
               httplib::Response& response, const Handler& own);

    // Wakes every waiting answer; later waits end at once.
    void stop();

  private:
    struct SaveOnExit {
        Core& core;
        ~SaveOnExit() { core.save_state(); }
    };

    // False when the devstack began stopping first.
    bool wait(std::chrono::milliseconds delay);

    const std::string m_web_api_key;
    Guarded<Data> m_data;
    // Taken before the data's lock: a snapshot and its write are one step, so writes land in snapshot order.
    std::mutex m_save_mutex;
    StateFile m_state_file;
    std::mutex m_stop_mutex;
    std::condition_variable m_stop_requested;
    bool m_stopping = false;
};

// Why a notification for `uid` cannot be stored under that uid and the seed's id (when it names one), or
// nullopt when it can.
std::optional<std::string> notification_fault(std::string_view uid, const NotificationSeed& seed);

// The query as sent, after "?"; empty when there is none.
std::string_view query_of(const httplib::Request& request);
// The first value of `name` in a form-encoded query.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// The media type of the request's Content-Type, lower-cased, without parameters or surrounding white space
// (RFC 9110 §8.3.1: "application/json; charset=utf-8" is "application/json"); empty when there is none.
std::string media_type_of(const httplib::Request& request);
// True when the request carries `?key=` with the devstack's web API key.
bool has_api_key(const httplib::Request& request, std::string_view web_api_key);
// The token after "Bearer " in the Authorization header.
std::optional<std::string> bearer_token(const httplib::Request& request);
// True when the request has one Host header and it names this server: 127.0.0.1:PORT or localhost:PORT.
bool names_this_server(const httplib::Request& request, std::uint16_t port);

}  // namespace zelo::devstack
