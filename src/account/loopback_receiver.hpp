// The loopback receiver of a Google sign-in from a packaged install: a one-request HTTP server on 127.0.0.1
// that waits for the browser's redirect with the expected state, answers it with a small page and hands the
// outcome to the completion. Runs on a thread of its own, which owns the listener; the pure pieces below run
// anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/google_sign_in.hpp"
#include "net/loopback_socket.hpp"
#include "shell/shell.hpp"

namespace zelo::account {

struct LoopbackCode {
    std::string code;
};
struct LoopbackFailed {
    std::string text;  // what the user reads
};
using LoopbackOutcome = std::variant<LoopbackCode, LoopbackFailed>;

inline constexpr std::string_view kGoogleTimedOutText = "Google sign-in timed out. Try again.";
inline constexpr std::string_view kGoogleCancelledText = "Google sign-in was cancelled.";
// Filled with the provider's error value.
inline constexpr std::string_view kGoogleFailedText = "Google sign-in failed ({}).";

// What the user reads when Google answers with an "error" instead of a code: the cancel text for
// "access_denied", else "Google sign-in failed ({})." with the value.
std::string google_error_text(std::string_view error);

// "HTTP/1.1 404 Not Found", no body, "Connection: close": 64 bytes.
extern const std::string_view kNotFoundAnswer;

enum class ResultPage { Success, Failure };
// The whole 200 answer with the small HTML page the browser shows.
std::string sign_in_result_page(ResultPage page);

// A redirect's query pairs, form-decoded; a repeated key keeps its last value.
using QueryMap = std::map<std::string, std::string>;
QueryMap read_query_map(std::string_view query);
// The value under "code", if any (it may be empty).
std::optional<std::string> find_code_param(const QueryMap& query);

// What one request line gets: the bytes to answer with, and the outcome when it ends the wait.
struct ServedRequest {
    std::string answer;
    std::optional<LoopbackOutcome> outcome;
};
ServedRequest answer_request_line(std::string_view line, std::string_view expected_state);

// The receiver's limits and clock; tests shorten them and move the clock themselves.
struct ReceiverTiming {
    std::chrono::milliseconds wait{300'000};       // from the start, on the monotonic clock
    std::chrono::milliseconds pause{150};          // when no connection is waiting
    std::chrono::milliseconds receive{5'000};      // each receive on a connection
    std::chrono::milliseconds connection{10'000};  // a connection's whole time, never past the wait's end
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<void(std::chrono::milliseconds)> sleep;  // unset: the thread sleeps
};

// The wait itself: passes of accept and pause until a request ends it or the time is up. The listener must
// be non-blocking; it is left open.
LoopbackOutcome wait_for_google_redirect(LoopbackListener& listener, std::string_view expected_state,
                                         const ReceiverTiming& timing = {});

// The receiver thread's body: waits, starts finish_loopback_sign_in with the outcome as a task, then closes
// the listener.
void receive_google_redirect(shell::Shell& shell, LoopbackListener listener, std::string expected_state,
                             OAuthClient client, const ReceiverTiming& timing = {});

}  // namespace zelo::account
