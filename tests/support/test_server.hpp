// Loopback HTTP (or HTTPS) server for tests: replies scripted per method and path, every request recorded.
// Thread-safe (it answers on its own threads); owned by the test that creates it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certificate.hpp"

namespace zelo::test {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;     // as sent, before any '?', not percent-decoded
    std::string query;    // as sent, after the '?'; empty when there is none
    HeaderPairs headers;  // in name order (the server library sorts them); repeated headers kept
    std::string body;

    // First header of that name, compared ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // How many headers of that name arrived.
    size_t header_count(std::string_view name) const;
};

struct ScriptedReply {
    enum class Ending {
        Complete,  // head and whole body
        CutShort,  // head announcing `announced_length` bytes, then `body` only, then the socket closes
        CloseWithoutReply,  // the request is read, then the connection closes with nothing sent
        PausedMidway,       // head and the first `pause_at` bytes of `body`, a wait of `pause`, then the rest
    };

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    HeaderPairs headers;
    std::chrono::milliseconds delay{0};  // waited before answering; cut short when the server stops
    Ending ending = Ending::Complete;
    uint64_t announced_length = 0;
    size_t pause_at = 0;
    std::chrono::milliseconds pause{0};  // cut short when the server stops
};

using ReplyFunction = std::function<ScriptedReply(const RecordedRequest&)>;

class TestServer;

// A port on 127.0.0.1 that nothing listens on: bound by the kernel's choice, then released (another program
// could take it in between, which tests accept).
uint16_t unused_port();

// The script of one method and path, from TestServer::on(). Replies are used in order and the last one
// repeats, so one reply is a fixed answer and `.reply(503).reply(200)` fails once, then succeeds. A reply
// scripted after the repeating one has served replaces it.
class RouteScript {
  public:
    RouteScript& reply(int status, std::string body = {}, std::string content_type = "application/json");
    RouteScript& reply_after(std::chrono::milliseconds delay, int status, std::string body = {});
    RouteScript& reply_cut_short(int status, std::string sent_part, uint64_t announced_length);
    RouteScript& close_without_reply();
    // A whole body that stops for PAUSE after its first PAUSE_AT bytes, as a slow transfer would.
    RouteScript& reply_paused_midway(int status, std::string body, size_t pause_at,
                                     std::chrono::milliseconds pause);
    RouteScript& reply(ScriptedReply reply);
    // A reply computed from the request, e.g. an echo.
    RouteScript& reply_with(ReplyFunction function);
    // Adds a header to the reply scripted last.
    RouteScript& with_header(std::string name, std::string value);

  private:
    friend class TestServer;
    RouteScript(TestServer& server, std::string key) : m_server(&server), m_key(std::move(key)) {}

    TestServer* m_server;
    std::string m_key;
};

// Listens on 127.0.0.1 on a free port from construction to destruction. Unscripted routes answer 404 with an
// empty body. Thread-safe. Ignores SIGPIPE for the whole process: a client that hangs up must not kill the
// test.
class TestServer {
  public:
    TestServer();
    // On PORT of 127.0.0.1, e.g. one that a test found closed before (see unused_port()).
    explicit TestServer(uint16_t port);
    // Serves HTTPS with `identity` on a free port, everything else as above; url() then says "https://".
    // Throws std::runtime_error when the certificate or key cannot be used.
    explicit TestServer(TlsIdentity identity);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:PORT" + path, or "https://…" for a TLS server.
    std::string url(std::string_view path) const;

    // method as sent ("GET", "POST", …); path without query. Starts that route's script afresh.
    RouteScript on(std::string_view method, std::string_view path);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;

  private:
    friend class RouteScript;
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace zelo::test
