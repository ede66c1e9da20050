#include "account/loopback_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "account/auth_error.hpp"
#include "support/fake_shell.hpp"

namespace zelo::account {
namespace {

using namespace std::chrono_literals;

// State the receiver is told to expect. Requests carry "state=" + kState, and the "differs in one
// byte" row swaps its last character.
const std::string kState = "Sx~9.state-value_for-the-test-0123456789abcdefghijklmnopqrstuvwxy";

// The answers' bytes, written out once: a change to any piece shows up here and not only in a length.
const std::string kSuccessBody =
    "<!doctype html><meta charset=utf-8><title>Signed in to Zelo</title><body style=\"font-family:Segoe UI,"
    "sans-serif;text-align:center;padding:64px;background:#f7f2e8;color:#2b2620\"><h1 "
    "style=\"font-weight:600\">"
    "Signed in to Zelo</h1><p>You can close this tab and go back to Zelo.</p></body>";
// Body of the page sent when a request with the right state carries an error. It is 298 bytes,
// against the success body's 284.
const std::string kFailureBody =
    "<!doctype html><meta charset=utf-8><title>Zelo sign-in did not finish</title><body style=\"font-family:"
    "Segoe UI,sans-serif;text-align:center;padding:64px;background:#f7f2e8;color:#2b2620\"><h1 style=\""
    "font-weight:600\">Zelo sign-in did not finish</h1><p>Close this tab and try again in Zelo.</p></body>";

// Wraps a body in the 200 answer. Content-Length is the body's byte count, and the headers add 99
// bytes, so the 284-byte success body gives a 383-byte answer.
std::string page_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Minimal GET for the given target, ending in the blank line that closes the headers.
std::string request(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// "GET /?code=abc&{state}&pad=AAA...\r\n", `size` bytes in all.
std::string padded_line(const std::string& state_pair, std::size_t size) {
    // Pads with 'A' so that the line plus its two CRLF bytes is exactly `size`. `size` must be at
    // least this prefix's length plus 2, or the unsigned subtraction wraps.
    std::string line = "GET /?code=abc&" + state_pair + "&pad=";
    line.append(size - line.size() - 2, 'A');
    return line + "\r\n";
}

// A browser's side of one connection, on plain sockets so that nothing of the code under test is used.
class TestClient {
  public:
    explicit TestClient(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        m_connect_error = m_connected ? 0 : errno;
        // Only so that a receiver which never answers fails the test instead of hanging it.
        const timeval guard{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    }
    // The destructor closes the socket. Copying is deleted so that only one object ever closes it.
    ~TestClient() { ::close(m_fd); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return m_connected; }
    int connect_error() const { return m_connect_error; }
    int fd() const { return m_fd; }

    // False once the receiver has hung up.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // Loops because send may write only part of the bytes. MSG_NOSIGNAL makes a write to a
            // connection the receiver has closed return an error instead of raising SIGPIPE, which
            // would end the test process.
            const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Half-close: the receiver sees the end of the stream while the client can still read the
    // answer. The CloseWrite rows use it.
    void close_write() { ::shutdown(m_fd, SHUT_WR); }
    bool answer_waiting() {
        // A zero timeout makes poll only look. It reports true once answer bytes or the receiver's
        // hang-up are readable, without blocking the trickle loop.
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }
    // Everything up to the receiver's close.
    std::string read_answer() {
        std::string answer;
        char buffer[4096];
        ssize_t got = 0;
        // Stops when recv returns 0, after the receiver closes, or on an error, including the
        // 30-second guard. The text is therefore the whole answer only if the receiver closes the
        // connection.
        while ((got = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer;
    }

  private:
    int m_fd;
    bool m_connected = false;
    int m_connect_error = 0;
};

// Flattens an outcome to the text the rows compare: "code X" for a code, otherwise "failed "
// followed by the failure's text.
std::string describe(const std::optional<LoopbackOutcome>& outcome) {
    if (!outcome) {
        return "no outcome";
    }
    if (const auto* code = std::get_if<LoopbackCode>(&*outcome)) {
        return "code " + code->code;
    }
    return "failed " + std::get<LoopbackFailed>(*outcome).text;
}

// A listener as the start hands it over: 127.0.0.1, a port of the system's choice, non-blocking.
class LoopbackReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // ASSERT in SetUp ends the test before its body runs if binding fails, and prints the bind
        // error's text.
        auto bound = LoopbackListener::bind_loopback();
        ASSERT_TRUE(bound.has_value()) << bound.error().text;
        m_listener.emplace(std::move(*bound));
        ASSERT_TRUE(m_listener->set_nonblocking().has_value());
        // The port is the one the system chose; each TestClient connects to it.
        m_port = m_listener->port().value();
    }

    std::future<LoopbackOutcome> start_wait(ReceiverTiming timing) {
        // Runs the wait on its own thread so that the test thread can act as the browser. A future
        // from std::async blocks in its destructor until the wait ends, so a wait left running
        // holds up the test until timing.wait passes.
        return std::async(std::launch::async, [this, timing = std::move(timing)] {
            return wait_for_google_redirect(*m_listener, kState, timing);
        });
    }

    // Proves that the wait is still going on: a good request ends it with its own code.
    void expect_wait_goes_on(std::future<LoopbackOutcome>& wait) {
        // A fresh connection with a good state must be answered with the success page and end the
        // wait with its own code "next". If an earlier request had ended the wait, this connection
        // would get no answer and the outcome would not read "code next".
        TestClient next(m_port);
        ASSERT_TRUE(next.send(request("/?code=next&state=" + kState)));
        EXPECT_EQ(next.read_answer(), page_answer(kSuccessBody));
        EXPECT_EQ(describe(wait.get()), "code next");
    }

    // Optional so that SetUp can emplace it and the last test can move it into the receiver's
    // thread.
    std::optional<LoopbackListener> m_listener;
    std::uint16_t m_port = 0;
};

TEST(LoopbackAnswers, AreExactlyTheseBytes) {
    // The 404 answer is 64 bytes and carries no body.
    EXPECT_EQ(kNotFoundAnswer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(kNotFoundAnswer.size(), 64U);
    EXPECT_EQ(kSuccessBody.size(), 284U);
    EXPECT_EQ(kFailureBody.size(), 298U);
    EXPECT_EQ(sign_in_result_page(ResultPage::Success), page_answer(kSuccessBody));
    EXPECT_EQ(sign_in_result_page(ResultPage::Failure), page_answer(kFailureBody));
    EXPECT_EQ(sign_in_result_page(ResultPage::Success).size(), 383U);
    EXPECT_EQ(sign_in_result_page(ResultPage::Failure).size(), 397U);
}

// Pairs are form-decoded ('+' becomes a space and %XX escapes are decoded, in keys too), a key
// without '=' maps to "", and a repeated key keeps its last value.
TEST(LoopbackQueryMap, FormDecodesAndKeepsTheLastValue) {
    const struct {
        const char* name;
        std::string_view query;
        std::optional<std::string> code;
    } cases[] = {
        {"plain", "code=abc&state=s", "abc"},
        {"plus and escapes", "code=4%2F0A+b%3D", "4/0A b="},
        {"last value wins", "code=first&code=last", "last"},
        {"empty value is a value", "code=&state=s", ""},
        {"key without '='", "state=s&code", ""},
        {"absent", "state=s&scope=email", std::nullopt},
        {"empty query", "", std::nullopt},
        {"encoded key", "c%6Fde=x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_code_param(read_query_map(c.query)), c.code);
    }
    // The empty segment between "&&" adds no key, and "a" keeps the later 3.
    EXPECT_EQ(read_query_map("a=1&&b=2&a=3"), (QueryMap{{"a", "3"}, {"b", "2"}}));
}

// Chooses which of the three answers a row expects byte for byte.
enum class Answer { NotFound, Success, Failure };
// Whether the client half-closes after sending, so that the receiver sees the end of the stream.
enum class Ending { KeepOpen, CloseWrite };

// Request bytes against the real socket: the answer byte for byte and the outcome. A request without an
// outcome must leave the wait going on.
TEST_F(LoopbackReceiverTest, AnswersEachRequestAndEndsTheWaitOnlyOnAVerdict) {
    const std::string right = "state=" + kState;
    // The rows show the rules. The method must be exactly "GET", and the target is "/" or starts
    // with "?". The state pair that counts is the last one, and an error with the right state
    // fails even when a code is present. Tab or no-break space separate the parts. Only the first
    // line is read, and it ends at a line feed, the end of the stream or the receive time-out. It
    // may be 8,192 bytes including its line feed; 8,192 bytes without one give the 404.
    const struct {
        const char* name;
        std::string bytes;
        Ending ending;
        Answer answer;
        std::optional<std::string> outcome;  // as describe() writes it
    } cases[] = {
        {"code with the right state", request("/?code=abc&" + right), Ending::KeepOpen, Answer::Success,
         "code abc"},
        {"code form-decoded", request("/?" + right + "&code=4%2F0A+x"), Ending::KeepOpen, Answer::Success,
         "code 4/0A x"},
        {"wrong state then right state", request("/?state=wrong&code=abc&" + right), Ending::KeepOpen,
         Answer::Success, "code abc"},
        {"right state then wrong state", request("/?" + right + "&code=abc&state=wrong"), Ending::KeepOpen,
         Answer::NotFound, std::nullopt},
        {"state differs in one byte", request("/?code=abc&" + right.substr(0, right.size() - 1) + "Y"),
         Ending::KeepOpen, Answer::NotFound, std::nullopt},
        {"cancelled, code ignored", request("/?error=access_denied&code=abc&" + right), Ending::KeepOpen,
         Answer::Failure, "failed Google sign-in was cancelled."},
        {"another error", request("/?" + right + "&error=invalid+scope"), Ending::KeepOpen, Answer::Failure,
         "failed Google sign-in failed (invalid scope)."},
        {"error without the state", request("/?error=access_denied"), Ending::KeepOpen, Answer::NotFound,
         std::nullopt},
        {"empty code", request("/?code=&" + right), Ending::KeepOpen, Answer::NotFound, std::nullopt},
        {"no code", request("/?" + right), Ending::KeepOpen, Answer::NotFound, std::nullopt},
        {"no query", request("/"), Ending::KeepOpen, Answer::NotFound, std::nullopt},
        {"site icon", request("/favicon.ico"), Ending::KeepOpen, Answer::NotFound, std::nullopt},
        {"other path with a good query", request("/done?code=abc&" + right), Ending::KeepOpen,
         Answer::NotFound, std::nullopt},
        {"POST", "POST /?code=abc&" + right + " HTTP/1.1\r\n\r\n", Ending::KeepOpen, Answer::NotFound,
         std::nullopt},
        {"lower-case get", "get /?code=abc&" + right + " HTTP/1.1\r\n\r\n", Ending::KeepOpen,
         Answer::NotFound, std::nullopt},
        {"GET without a target", "GET \r\n\r\n", Ending::KeepOpen, Answer::NotFound, std::nullopt},
        {"target starting with '?'", request("?code=abc&" + right), Ending::KeepOpen, Answer::Success,
         "code abc"},
        {"target that does not parse", request(":99999/?code=abc&" + right), Ending::KeepOpen,
         Answer::NotFound, std::nullopt},
        {"tab and no version", "GET\t/?code=abc&" + right + "\r\n", Ending::KeepOpen, Answer::Success,
         "code abc"},
        {"no-break space separates", "GET\xC2\xA0/?code=abc&" + right + "\xC2\xA0HTTP/1.1\r\n\r\n",
         Ending::KeepOpen, Answer::Success, "code abc"},
        {"invalid UTF-8 in the line", request("/?code=abc\xFF&" + right), Ending::KeepOpen, Answer::NotFound,
         std::nullopt},
        {"only the first line counts", request("/favicon.ico") + request("/?code=abc&" + right),
         Ending::KeepOpen, Answer::NotFound, std::nullopt},
        {"line ended by the end of the stream", "GET /?code=abc&" + right, Ending::CloseWrite,
         Answer::Success, "code abc"},
        {"line ended by the receive time-out", "GET /?code=abc&" + right, Ending::KeepOpen, Answer::Success,
         "code abc"},
        {"line of 8,192 bytes with its line feed", padded_line(right, 8192), Ending::KeepOpen,
         Answer::Success, "code abc"},
        {"8,192 bytes and no line feed", padded_line(right, 8193).substr(0, 8192), Ending::KeepOpen,
         Answer::NotFound, std::nullopt},
        {"silent connection", "", Ending::KeepOpen, Answer::NotFound, std::nullopt},
        {"hang-up without a byte", "", Ending::CloseWrite, Answer::NotFound, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverTiming timing;
        // How long the receiver waits for more bytes of a line. The "line ended by the receive
        // time-out" row depends on it running out.
        timing.receive = 200ms;
        // Far more than any case needs, but short enough that a case that never ends the wait fails soon.
        timing.wait = 30s;
        // The wait starts before the client connects. The listener is already bound, so the
        // connection is queued until the receiver accepts it.
        auto wait = start_wait(timing);
        {
            // Scoped so that the client's socket is closed before the outcome is checked or a new
            // connection is made.
            TestClient client(m_port);
            // For the empty rows the loop in send runs zero times and returns true.
            ASSERT_TRUE(client.send(c.bytes));
            if (c.ending == Ending::CloseWrite) {
                client.close_write();
            }
            const std::string expected = c.answer == Answer::NotFound  ? std::string(kNotFoundAnswer)
                                         : c.answer == Answer::Success ? page_answer(kSuccessBody)
                                                                       : page_answer(kFailureBody);
            // Returns only after the receiver closes, so a receiver that kept the connection would
            // hang here until the 30-second guard.
            EXPECT_EQ(client.read_answer(), expected);
        }
        if (c.outcome) {
            EXPECT_EQ(describe(wait.get()), *c.outcome);
        } else {
            expect_wait_goes_on(wait);
        }
    }
}

// A local client that sends a byte at a time, never a line feed, must not keep the receiver: it gets the 404
// answer while it is still sending, once the connection's own time or the whole wait's time is used up.
TEST_F(LoopbackReceiverTest, ATricklingClientIsCutOffAtTheConnectionBoundAndTheDeadline) {
    // One row bounds only the connection (300 ms) and expects the 404 with the wait still going.
    // The other bounds only the wait (500 ms) and expects the 404 and the time-out outcome.
    const struct {
        const char* name;
        std::chrono::milliseconds wait;
        std::chrono::milliseconds connection;
        std::optional<std::string> outcome;
    } cases[] = {
        {"connection bound, the wait goes on", 30'000ms, 300ms, std::nullopt},
        {"the wait's deadline", 500ms, 10'000ms, "failed Google sign-in timed out. Try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverTiming timing;
        timing.wait = c.wait;
        timing.connection = c.connection;
        timing.receive = 200ms;
        auto wait = start_wait(timing);
        {
            TestClient client(m_port);
            // Ten seconds of bytes, far more than either bound allows.
            const std::string trickle = "GET /?code=abc&state=" + kState + std::string(400, 'A');
            std::size_t sent = 0;
            // Sends one byte every 25 ms and stops as soon as an answer is readable.
            while (sent < trickle.size() && !client.answer_waiting()) {
                ASSERT_TRUE(client.send(trickle.substr(sent, 1)));
                ++sent;
                std::this_thread::sleep_for(25ms);
            }
            // Proves the receiver answered before the whole trickle was sent.
            EXPECT_LT(sent, trickle.size()) << "the receiver waited for the whole trickle";
            EXPECT_EQ(client.read_answer(), kNotFoundAnswer);
        }
        if (c.outcome) {
            EXPECT_EQ(describe(wait.get()), *c.outcome);
        } else {
            expect_wait_goes_on(wait);
        }
    }
}

// A clock that moves only when the receiver pauses, so that five minutes pass at once.
struct SteppedClock {
    // Starts at a fixed point, not the real time, so results do not depend on the machine's clock.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    int pauses = 0;

    // The lambdas capture this, so the clock must outlive every use of the timing. Each sleep
    // advances now by the pause and counts it.
    ReceiverTiming timing() {
        ReceiverTiming timing;
        timing.now = [this] { return now; };
        timing.sleep = [this](std::chrono::milliseconds pause) {
            now += pause;
            ++pauses;
        };
        return timing;
    }
};

TEST_F(LoopbackReceiverTest, TimesOutOnlyAfterFiveMinutesOfPauses) {
    SteppedClock clock;
    // No client ever connects, so the receiver only pauses. It runs on the test thread and returns
    // the time-out once the stepped time passes the deadline.
    const LoopbackOutcome outcome = wait_for_google_redirect(*m_listener, kState, clock.timing());
    EXPECT_EQ(describe(outcome), "failed Google sign-in timed out. Try again.");
    // 2,000 pauses of 150 ms reach the deadline exactly; only the next one passes it.
    EXPECT_EQ(clock.pauses, 2001);
}

TEST_F(LoopbackReceiverTest, AnAcceptFailureEndsTheWaitWithItsText) {
    // With the listener closed, accept fails with EBADF, and its system message becomes the
    // failure text.
    m_listener->close();
    const LoopbackOutcome outcome = wait_for_google_redirect(*m_listener, kState, {});
    EXPECT_EQ(describe(outcome), "failed Bad file descriptor");
}

// The thread's body hands its outcome to the completion as a task, and only then closes the port.
TEST_F(LoopbackReceiverTest, HandsTheOutcomeOverAndClosesTheListener) {
    // Records the tasks handed to it and the events those tasks emit.
    test::FakeShell shell;
    SteppedClock clock;
    OAuthClient client{"desktop-client", "http://127.0.0.1:" + std::to_string(m_port), "secret"};
    // std::ref makes the thread use this shell rather than a copy. The listener moves into the
    // thread, whose body then owns and closes it. The stepped clock makes the wait time out
    // without real delay.
    std::thread receiver(receive_google_redirect, std::ref(shell), std::move(*m_listener), kState, client,
                         clock.timing());
    // Joined before anything is checked, so the task list and the port's state are final.
    receiver.join();

    ASSERT_EQ(shell.tasks.size(), 1U);
    EXPECT_EQ(shell.tasks[0].name, "zelo-google");
    // A connection refused with ECONNREFUSED shows that nothing listens on the port any more.
    TestClient late(m_port);
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(late.connect_error(), ECONNREFUSED);

    // The task carries the time-out to the sign-in page.
    shell.tasks[0].body();
    ASSERT_EQ(shell.emitted.size(), 1U);
    EXPECT_EQ(shell.emitted[0].first, kSignInErrorEvent);
    EXPECT_EQ(shell.emitted[0].second, "Google sign-in timed out. Try again.");
}

}  // namespace
}  // namespace zelo::account
