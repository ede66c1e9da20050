#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "devstack/listener.hpp"

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

// One scripted answer in a route's queue. The used flag is set once the step has served a request,
// so add_step can tell a default that has already served apart from a step still waiting its turn.
struct Step {
    ScriptedReply reply;
    ReplyFunction function;  // when set, computes the reply; reply.headers are added to what it returns
    bool used = false;
};

// Closing a connection without answering, and ending idle keep-alive connections when the server stops, is
// what the service stand-ins' listener does too; one way of finding those sockets serves both.
using devstack::shut_down_connections;

// cpp-httplib sends without MSG_NOSIGNAL; writing to a connection the client (or the fixture) closed would
// otherwise end the whole test program.
void ignore_sigpipe() {
    // SIG_IGN is set for the whole process, and only once however many servers start.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The target is split at its first '?'. For example, "/items?page=2" gives the path "/items" and
// the query "page=2"; a target without '?' leaves the query as it was constructed.
RecordedRequest record(const httplib::Request& request) {
    RecordedRequest recorded;
    recorded.method = request.method;
    const std::string_view target = request.target;
    const size_t question = target.find('?');
    recorded.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
        recorded.query = std::string(target.substr(question + 1));
    for (const auto& [name, value] : request.headers) {
        // cpp-httplib files the socket addresses among the headers.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
            continue;
        }
        recorded.headers.emplace_back(name, value);
    }
    recorded.body = request.body;
    return recorded;
}

// Routes match exactly, with no patterns. For example, ("GET", "/items") gives the key "GET
// /items".
std::string route_key(std::string_view method, std::string_view path) {
    return std::string(method) + ' ' + std::string(path);
}

// cpp-httplib takes its own references to the certificate and key, so these need only last the constructor.
std::unique_ptr<httplib::SSLServer> tls_server(const TlsIdentity& identity) {
    // A null BIO results in a null certificate or key, and the check that follows reports it
    // instead of OpenSSL being handed null.
    const auto read = [](const std::string& pem) {
        return std::unique_ptr<BIO, decltype(&BIO_free)>(
            BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    };
    const auto certificate_bio = read(identity.certificate_pem);
    const auto key_bio = read(identity.private_key_pem);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        certificate_bio ? PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr) : nullptr,
        &X509_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr,
        &EVP_PKEY_free);
    if (!certificate || !key)
        throw std::runtime_error("TestServer: the TLS certificate or key does not parse");
    auto server = std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
    if (!server->is_valid())
        throw std::runtime_error("TestServer: the TLS certificate and key do not make a server");
    return server;
}

}  // namespace

// The mutex guards stopping, routes and recorded, which the handler threads, RouteScript and the
// destructor all touch. listener_done is atomic because the listener thread sets it while the
// constructor and destructor poll it.
struct TestServer::State {
    std::unique_ptr<httplib::Server> server;  // an httplib::SSLServer in TLS mode
    const char* scheme = "http";
    uint16_t port = 0;
    std::thread listener;
    std::atomic<bool> listener_done{false};

    mutable std::mutex mutex;
    std::condition_variable stop_requested;
    bool stopping = false;
    std::map<std::string, std::deque<Step>, std::less<>> routes;
    std::vector<RecordedRequest> recorded;

    void add_step(const std::string& key, Step step) {
        const std::lock_guard lock(mutex);
        auto& steps = routes[key];
        // A repeating last reply that already served is the old default; new scripting replaces it.
        if (steps.size() == 1 && steps.front().used)
            steps.clear();
        steps.push_back(std::move(step));
    }

    // False when the server began stopping first.
    bool wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        // wait_for with a predicate returns true once stopping is set, even if it was set before
        // the call. So this returns false right away when the server is already stopping, and true
        // only after the whole delay has passed.
        return !stop_requested.wait_for(lock, delay, [this] { return stopping; });
    }

    void answer(const httplib::Request& request, httplib::Response& response);
    // Scripts every method, binds 127.0.0.1 (REQUESTED_PORT 0: a free port) and starts listening.
    void start(uint16_t requested_port);
};

// The step is copied out under the lock, and the reply is built outside it, so a slow
// ReplyFunction or a delay does not hold up other requests or the recording.
void TestServer::State::answer(const httplib::Request& request, httplib::Response& response) {
    const RecordedRequest recorded_request = record(request);
    std::optional<Step> step;
    {
        const std::lock_guard lock(mutex);
        recorded.push_back(recorded_request);
        const auto route = routes.find(route_key(recorded_request.method, recorded_request.path));
        if (route != routes.end() && !route->second.empty()) {
            route->second.front().used = true;
            step = route->second.front();
            // The front step is removed only when another step follows it, so the last step
            // answers every later request. For example, with steps 500 and then 200, the requests
            // get 500, 200, 200, and so on.
            if (route->second.size() > 1)
                route->second.pop_front();
        }
    }
    // The request is recorded even when there is no route or its queue is empty; the answer is
    // then a bare 404.
    if (!step) {
        response.status = 404;
        return;
    }
    ScriptedReply reply = step->function ? step->function(recorded_request) : step->reply;
    if (step->function)
        reply.headers.insert(reply.headers.end(), step->reply.headers.begin(), step->reply.headers.end());

    // When the server starts stopping during the delay, the connection is closed with nothing
    // written, and the destructor does not wait out the rest of the delay.
    if (reply.delay > 0ms && !wait(reply.delay)) {
        shut_down_connections(port, request.remote_port);
        return;
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        response.set_header(name, value);
    switch (reply.ending) {
        case ScriptedReply::Ending::Complete:
            response.set_content(reply.body, reply.content_type);
            break;
        // The response announces announced_length, but only the part is sent. For example, the
        // part "abc" with an announced length of 10 sends 3 of the 10 bytes, and then the
        // connection is closed.
        case ScriptedReply::Ending::CutShort:
            // A provider that gives up makes cpp-httplib close the connection after what was written so far.
            response.set_content_provider(
                reply.announced_length, reply.content_type,
                [part = std::move(reply.body)](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0 && !part.empty())
                        sink.write(part.data(), part.size());
                    return false;
                });
            break;
        // pause_at is clamped to the body's length. For example, with a 10-byte body and pause_at
        // 4, the first 4 bytes are sent, then the pause, then the other 6. If stopping starts
        // during the pause, the provider returns false and the connection ends after the first 4
        // bytes.
        case ScriptedReply::Ending::PausedMidway: {
            const size_t length = reply.body.size();
            const size_t at = std::min(reply.pause_at, length);
            response.set_content_provider(length, reply.content_type,
                                          [this, body = std::move(reply.body), at, pause = reply.pause](
                                              size_t offset, size_t, httplib::DataSink& sink) {
                                              // The whole body is written in the first call, so
                                              // any later call ends the response.
                                              if (offset != 0)
                                                  return false;
                                              sink.write(body.data(), at);
                                              return wait(pause) &&
                                                     sink.write(body.data() + at, body.size() - at);
                                          });
            break;
        }
        case ScriptedReply::Ending::CloseWithoutReply:
            // What cpp-httplib then writes fails on the closed socket and is dropped.
            shut_down_connections(port, request.remote_port);
            break;
    }
}

// Names are compared ignoring ASCII case, and the first matching header's value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name))
            return value;
    }
    return std::nullopt;
}

// Counts every header with the name, ignoring case, so a header sent twice counts 2.
size_t RecordedRequest::header_count(std::string_view name) const {
    size_t count = 0;
    for (const auto& entry : headers)
        count += ascii_iequals(entry.first, name) ? 1 : 0;
    return count;
}

// Every field not set here keeps the default that ScriptedReply gives it.
RouteScript& RouteScript::reply(int status, std::string body, std::string content_type) {
    ScriptedReply scripted;
    scripted.status = status;
    scripted.body = std::move(body);
    scripted.content_type = std::move(content_type);
    return reply(std::move(scripted));
}

RouteScript& RouteScript::reply_after(std::chrono::milliseconds delay, int status, std::string body) {
    ScriptedReply scripted;
    scripted.status = status;
    scripted.body = std::move(body);
    scripted.delay = delay;
    return reply(std::move(scripted));
}

RouteScript& RouteScript::reply_cut_short(int status, std::string sent_part, uint64_t announced_length) {
    ScriptedReply scripted;
    scripted.status = status;
    scripted.body = std::move(sent_part);
    scripted.content_type = "application/octet-stream";
    scripted.ending = ScriptedReply::Ending::CutShort;
    scripted.announced_length = announced_length;
    return reply(std::move(scripted));
}

RouteScript& RouteScript::reply_paused_midway(int status, std::string body, size_t pause_at,
                                              std::chrono::milliseconds pause) {
    ScriptedReply scripted;
    scripted.status = status;
    scripted.body = std::move(body);
    scripted.content_type = "application/octet-stream";
    scripted.ending = ScriptedReply::Ending::PausedMidway;
    scripted.pause_at = pause_at;
    scripted.pause = pause;
    return reply(std::move(scripted));
}

// The status, body and content type are irrelevant here, because nothing is written.
RouteScript& RouteScript::close_without_reply() {
    ScriptedReply scripted;
    scripted.ending = ScriptedReply::Ending::CloseWithoutReply;
    return reply(std::move(scripted));
}

// The step is appended to this route's queue in the server's State, reached through m_server on
// every call.
RouteScript& RouteScript::reply(ScriptedReply reply) {
    m_server->m_state->add_step(m_key, Step{std::move(reply), {}});
    return *this;
}

// The step's reply stays default. Headers that with_header adds to the step later are appended to
// whatever the function returns.
RouteScript& RouteScript::reply_with(ReplyFunction function) {
    m_server->m_state->add_step(m_key, Step{{}, std::move(function)});
    return *this;
}

// The header goes on the most recently added step. When the route has no step yet, routes[m_key]
// creates an empty queue and the header is dropped.
RouteScript& RouteScript::with_header(std::string name, std::string value) {
    TestServer::State& state = *m_server->m_state;
    const std::lock_guard lock(state.mutex);
    auto& steps = state.routes[m_key];
    if (!steps.empty())
        steps.back().reply.headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

TestServer::TestServer() : TestServer(0) {}

// A port of 0 asks for a free port; the TLS constructor always asks for one.
TestServer::TestServer(uint16_t port) : m_state(std::make_unique<State>()) {
    m_state->server = std::make_unique<httplib::Server>();
    m_state->start(port);
}

TestServer::TestServer(TlsIdentity identity) : m_state(std::make_unique<State>()) {
    m_state->server = tls_server(identity);
    m_state->scheme = "https";
    m_state->start(0);
}

// Settings and routes are put in place before binding, so no request can arrive before a handler
// exists.
void TestServer::State::start(uint16_t requested_port) {
    ignore_sigpipe();
    // Every idle keep-alive connection holds a worker; enough of them that parallel clients never queue.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Head and body leave in separate writes; with Nagle's algorithm the body would wait for a delayed ACK.
    server->set_tcp_nodelay(true);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    };
    // HEAD is not among the scripted methods.
    server->Get(".*", handler).Post(".*", handler).Put(".*", handler);
    server->Patch(".*", handler).Delete(".*", handler).Options(".*", handler);

    const int bound = requested_port == 0
                          ? server->bind_to_any_port("127.0.0.1")
                          : (server->bind_to_port("127.0.0.1", requested_port) ? requested_port : -1);
    // A test cannot run without its server; the exception makes GoogleTest fail the test with this text.
    if (bound <= 0)
        throw std::runtime_error("TestServer: cannot listen on 127.0.0.1");
    port = static_cast<uint16_t>(bound);
    // listener_done is set even when listen_after_bind returns at once, so the wait below ends
    // even when the loop never runs.
    listener = std::thread([this] {
        server->listen_after_bind();
        listener_done = true;
    });
    // cpp-httplib ignores stop() until its accept loop runs; waiting here keeps the destructor from hanging.
    while (!server->is_running() && !listener_done)
        std::this_thread::sleep_for(1ms);
}

// The order matters. First stopping is set under the lock and waiters are woken, so delayed and
// paused replies give up. Then stop() ends the accept loop, and idle connections are closed until
// the listener thread has finished, which makes join safe.
TestServer::~TestServer() {
    State& state = *m_state;
    {
        const std::lock_guard lock(state.mutex);
        state.stopping = true;
    }
    state.stop_requested.notify_all();
    state.server->stop();
    // Workers wait up to the keep-alive time (5 s) on idle connections; closing those releases them now.
    while (!state.listener_done) {
        // A remote port of -1 is passed here, whereas answer passes a single client's port.
        shut_down_connections(state.port, -1);
        std::this_thread::sleep_for(2ms);
    }
    state.listener.join();
}

uint16_t TestServer::port() const {
    return m_state->port;
}

std::string TestServer::url(std::string_view path) const {
    return std::string(m_state->scheme) + "://127.0.0.1:" + std::to_string(m_state->port) + std::string(path);
}

// Erasing the route drops its earlier steps, so the RouteScript returned starts an empty queue for
// this method and path.
RouteScript TestServer::on(std::string_view method, std::string_view path) {
    std::string key = route_key(method, path);
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->routes.erase(key);  // each on() starts that route's script afresh
    }
    return RouteScript(*this, std::move(key));
}

// Returns a copy taken under the lock, in the order the requests arrived, so it does not change
// while the test reads it.
std::vector<RecordedRequest> TestServer::requests() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->recorded;
}

// The method and path must match exactly, and the query is ignored.
std::vector<RecordedRequest> TestServer::requests(std::string_view method, std::string_view path) const {
    const std::lock_guard lock(m_state->mutex);
    std::vector<RecordedRequest> matching;
    for (const auto& request : m_state->recorded) {
        if (request.method == method && request.path == path)
            matching.push_back(request);
    }
    return matching;
}

// The kernel picks a free port when the socket is bound to port 0 on loopback, and getsockname
// reads that port back. The socket is closed before returning, so nothing holds the port
// afterwards.
uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (port == 0) {
        throw std::runtime_error("no free loopback port");
    }
    return port;
}

}  // namespace zelo::test
