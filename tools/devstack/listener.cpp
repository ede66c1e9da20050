#include "devstack/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace zelo::devstack {
namespace {

using namespace std::chrono_literals;

// The server library sends without MSG_NOSIGNAL; a write to a connection the client closed would otherwise
// end the whole process.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::vector<int> connection_sockets(std::uint16_t local_port, int peer_port) {
    std::vector<int> found;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc())
            continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) {
            continue;
        }
        sockaddr_in peer{};
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        if (peer_port >= 0 && ntohs(peer.sin_port) != peer_port)
            continue;
        found.push_back(fd);
    }
    return found;
}

void shut_down_connections(std::uint16_t local_port, int peer_port) {
    for (const int fd : connection_sockets(local_port, peer_port))
        ::shutdown(fd, SHUT_RDWR);
}

Listener::Listener(std::string service) : m_service(std::move(service)) {
    ignore_sigpipe();
    // Every idle keep-alive connection holds a worker; enough of them that parallel clients never queue.
    m_server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Head and body leave in separate writes; with Nagle's algorithm the body would wait for a delayed ACK.
    m_server.set_tcp_nodelay(true);
    // Many requests per connection (the library's default is 5), so whether a request travels on a reused
    // connection, which libcurl retries after a scripted hang-up, depends on the client alone.
    m_server.set_keep_alive_max_count(1000);
    // The library's default also sets SO_REUSEPORT, which would let a second devstack share a port with the
    // first instead of reporting it taken.
    m_server.set_socket_options([this](socket_t socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::fcntl(socket, F_SETFD, FD_CLOEXEC);
        m_bound_socket = socket;
    });
}

Listener::~Listener() {
    stop();
}

Expected<void, StartError> Listener::bind(std::uint16_t port) {
    m_bound_socket = -1;
    errno = 0;
    const int bound = port == 0 ? m_server.bind_to_any_port("127.0.0.1")
                                : (m_server.bind_to_port("127.0.0.1", port) ? port : -1);
    const int error = errno;
    if (bound <= 0) {
        // A failed bind closes its socket; the number the options callback saw is no longer ours.
        m_bound_socket = -1;
        return make_unexpected(
            StartError{m_service, port, error != 0 ? std::strerror(error) : "cannot listen"});
    }
    m_port = static_cast<std::uint16_t>(bound);
    return {};
}

void Listener::start() {
    m_started = true;
    m_bound_socket = -1;  // the accept loop closes it from now on
    m_thread = std::thread([this] {
        m_server.listen_after_bind();
        m_loop_done = true;
    });
    // The library ignores stop() until its accept loop runs; waiting here keeps stop() from hanging.
    while (!m_server.is_running() && !m_loop_done)
        std::this_thread::sleep_for(1ms);
}

void Listener::stop() {
    if (!m_started) {
        if (m_bound_socket >= 0)
            ::close(m_bound_socket);
        m_bound_socket = -1;
        return;
    }
    if (!m_thread.joinable())
        return;
    m_server.stop();
    // The loop joins its workers, which wait on idle keep-alive connections until those end.
    while (!m_loop_done) {
        shut_down_connections(m_port, -1);
        std::this_thread::sleep_for(2ms);
    }
    m_thread.join();
}

std::string Listener::origin() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void Listener::close_connection(int remote_port) const {
    shut_down_connections(m_port, remote_port);
}

}  // namespace zelo::devstack
