#include "account/loopback_receiver.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "account/google_completion.hpp"
#include "base/form_urlencoded.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace zelo::account {

using Clock = std::chrono::steady_clock;

const std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

namespace {

constexpr std::string_view kRequestBase = "http://127.0.0.1";
constexpr std::size_t kReceiveBufferSize = 8192;

constexpr std::string_view kSuccessTitle = "Signed in to Zelo";
constexpr std::string_view kSuccessText = "You can close this tab and go back to Zelo.";
constexpr std::string_view kFailureTitle = "Zelo sign-in did not finish";
constexpr std::string_view kFailureText = "Close this tab and try again in Zelo.";

ServedRequest not_found() {
    return {std::string(kNotFoundAnswer), std::nullopt};
}

// What is left of a connection's time, rounded up so that a last fraction of a millisecond still counts.
std::chrono::milliseconds time_left(const ReceiverTiming& timing, Clock::time_point end) {
    return std::chrono::ceil<std::chrono::milliseconds>(end - timing.now());
}

// Bytes up to and including the first line feed; the end of the stream or a failed receive (its time-out
// included) ends the line early with what came so far, and so does the end of the connection's time.
// 8,192 bytes without a line feed are no request line at all.
std::string read_request_line(SocketConnection& connection, const ReceiverTiming& timing,
                              Clock::time_point end) {
    std::string line;
    std::array<char, kReceiveBufferSize> buffer{};
    while (line.size() < buffer.size()) {
        const std::chrono::milliseconds left = time_left(timing, end);
        if (left <= std::chrono::milliseconds::zero()) {
            return line;
        }
        (void)connection.set_receive_timeout(std::min(timing.receive, left));
        const auto got = connection.receive(std::span(buffer).first(buffer.size() - line.size()));
        if (!got || *got == 0) {
            return line;
        }
        const std::string_view chunk(buffer.data(), *got);
        const std::size_t line_feed = chunk.find('\n');
        if (line_feed != std::string_view::npos) {
            line.append(chunk.substr(0, line_feed + 1));
            return line;
        }
        line.append(chunk);
    }
    return {};
}

// One connection, one answer; the rest of the request is never read.
//
// A limit on each receive alone would let a local client that sends a byte every few seconds, or bytes
// without end and no line feed, hold the one thread that serves the browser for as long as it likes, past
// the wait's deadline (tested only between connections). So the line is read from 8,192 bytes at most, and
// the whole connection gets `connection` of time, never reaching past the deadline: each receive waits for
// what is left of that at most, and so does the answer's send, for a peer that does not read.
std::optional<LoopbackOutcome> serve_connection(SocketConnection connection, std::string_view expected_state,
                                                const ReceiverTiming& timing, Clock::time_point deadline) {
    const Clock::time_point end = std::min(timing.now() + timing.connection, deadline);
    (void)connection.set_blocking();
    ServedRequest served = answer_request_line(read_request_line(connection, timing, end), expected_state);
    // Zero would mean no limit at all: a spent budget still gets a token millisecond.
    (void)connection.set_send_timeout(std::max(time_left(timing, end), std::chrono::milliseconds(1)));
    // The browser may have gone already; the outcome stands either way.
    (void)connection.write_all(served.answer);
    connection.close();
    return std::move(served.outcome);
}

void pause(const ReceiverTiming& timing) {
    if (timing.sleep) {
        timing.sleep(timing.pause);
    } else {
        std::this_thread::sleep_for(timing.pause);
    }
}

}  // namespace

std::string google_error_text(std::string_view error) {
    if (error == "access_denied") {
        return std::string(kGoogleCancelledText);
    }
    return fill_placeholder(kGoogleFailedText, error);
}

std::string sign_in_result_page(ResultPage page) {
    const bool success = page == ResultPage::Success;
    const std::string_view title = success ? kSuccessTitle : kFailureTitle;
    const std::string_view text = success ? kSuccessText : kFailureText;
    std::string body = "<!doctype html><meta charset=utf-8><title>";
    body.append(title);
    body.append(
        "</title><body style=\"font-family:Segoe UI,sans-serif;text-align:center;padding:64px;"
        "background:#f7f2e8;color:#2b2620\"><h1 style=\"font-weight:600\">");
    body.append(title);
    body.append("</h1><p>");
    body.append(text);
    body.append("</p></body>");
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n" +
           body;
}

QueryMap read_query_map(std::string_view query) {
    QueryMap map;
    while (auto pair = next_query_pair(query)) {
        map.insert_or_assign(std::move(pair->first), std::move(pair->second));
    }
    return map;
}

std::optional<std::string> find_code_param(const QueryMap& query) {
    const auto code = query.find("code");
    if (code == query.end()) {
        return std::nullopt;
    }
    return code->second;
}

ServedRequest answer_request_line(std::string_view line, std::string_view expected_state) {
    if (!is_valid_utf8(line)) {
        line = {};
    }
    const auto pieces = split_unicode_whitespace(line);
    if (pieces.size() < 2 || pieces[0] != "GET") {
        return not_found();
    }
    const auto url = parse_url(std::string(kRequestBase) + std::string(pieces[1]));
    if (!url || url->path() != "/") {
        return not_found();
    }
    const QueryMap query = read_query_map(url->query().value_or(""));
    const auto state = query.find("state");
    if (state == query.end() || state->second != expected_state) {
        return not_found();
    }
    if (const auto error = query.find("error"); error != query.end()) {
        return {sign_in_result_page(ResultPage::Failure), LoopbackFailed{google_error_text(error->second)}};
    }
    auto code = find_code_param(query);
    if (!code || code->empty()) {
        return not_found();
    }
    return {sign_in_result_page(ResultPage::Success), LoopbackCode{std::move(*code)}};
}

LoopbackOutcome wait_for_google_redirect(LoopbackListener& listener, std::string_view expected_state,
                                         const ReceiverTiming& timing) {
    const Clock::time_point deadline = timing.now() + timing.wait;
    for (;;) {
        if (timing.now() > deadline) {
            return LoopbackFailed{std::string(kGoogleTimedOutText)};
        }
        auto connection = listener.accept();
        if (!connection) {
            if (!connection.error().would_block()) {
                return LoopbackFailed{connection.error().text};
            }
            pause(timing);
            continue;
        }
        if (auto outcome = serve_connection(std::move(*connection), expected_state, timing, deadline)) {
            return std::move(*outcome);
        }
    }
}

void receive_google_redirect(shell::Shell& shell, LoopbackListener listener, std::string expected_state,
                             OAuthClient client, const ReceiverTiming& timing) {
    LoopbackOutcome outcome = wait_for_google_redirect(listener, expected_state, timing);
    shell.spawn_task("zelo-google",
                     [&shell, outcome = std::move(outcome), client = std::move(client)]() mutable {
                         finish_loopback_sign_in(shell, std::move(outcome), std::move(client));
                     });
    // Only now: a browser that retries finds the port refused, not a listener nobody serves.
    listener.close();
}

}  // namespace zelo::account
