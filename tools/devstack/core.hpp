// What the stand-ins share: accounts, issued tokens, sessions, scripted replies, the requests seen, the
// devstack's clock, and the signal that cuts waiting answers short when it stops. Thread-safe (every
// answering thread goes through it); owned by Devstack, which outlives the servers that use it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "devstack/devstack.hpp"
#include "devstack/listener.hpp"

namespace zelo::devstack {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kProjectId = "zelo-local";
// A sign-in link's custom token is good for five minutes, like the real minting function's.
inline constexpr std::chrono::minutes kCustomTokenLifetime{5};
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

struct Data {
    std::vector<AccountRecord> accounts;
    std::map<std::string, IssuedIdToken, std::less<>> id_tokens;
    std::map<std::string, std::string, std::less<>> refresh_tokens;  // token -> uid
    std::map<std::string, IssuedCustomToken, std::less<>> custom_tokens;
    std::map<std::string, std::string, std::less<>> sessions;  // cookie value -> uid
    std::vector<Exchange> exchanges;
    std::vector<SeenRequest> requests;
    std::map<std::string, std::deque<Reply>, std::less<>> scripted;
    std::map<std::string, std::chrono::milliseconds, std::less<>> delays;
    std::chrono::seconds token_lifetime{3600};
    bool enumeration_protection = true;
    Clock::duration clock_offset{};

    Clock::time_point now() const { return Clock::now() + clock_offset; }
    // Compared ignoring ASCII case.
    AccountRecord* find_by_email(std::string_view email);
    AccountRecord* find_by_uid(std::string_view uid);
    // See Devstack::add_account.
    std::string add_account(Account account);
    // A new ID token and refresh token for the account, with the current lifetime.
    IssuedTokens issue_tokens(const Account& account);
};

// Writes the stand-in's own answer.
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Core {
  public:
    explicit Core(std::string web_api_key);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const std::string& web_api_key() const { return m_web_api_key; }
    Guarded<Data>& data() { return m_data; }

    // Records the request under `route`, waits the route's delay, then answers with the route's next scripted
    // reply or else with `own`. When the devstack stops during the wait, the connection closes unanswered.
    void serve(std::string_view route, const Listener& listener, const httplib::Request& request,
               httplib::Response& response, const Handler& own);

    // Wakes every waiting answer; later waits end at once.
    void stop();

  private:
    // False when the devstack began stopping first.
    bool wait(std::chrono::milliseconds delay);

    const std::string m_web_api_key;
    Guarded<Data> m_data;
    std::mutex m_stop_mutex;
    std::condition_variable m_stop_requested;
    bool m_stopping = false;
};

// The query as sent, after "?"; empty when there is none.
std::string_view query_of(const httplib::Request& request);
// The first value of `name` in a form-encoded query.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// True when the request carries `?key=` with the devstack's web API key.
bool has_api_key(const httplib::Request& request, std::string_view web_api_key);

}  // namespace zelo::devstack
