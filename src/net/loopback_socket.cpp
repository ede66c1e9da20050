/*
 * Wraps POSIX TCP sockets on 127.0.0.1. A LoopbackListener binds and listens, and accept() hands
 * out SocketConnection objects; each connection can be made blocking, given receive and send time
 * limits, read from and written to. Both types own one descriptor, close it on destruction or
 * close(), and leave -1 behind when moved from. Every failure becomes a SocketError carrying errno
 * and its strerror text.
 */
#include "net/loopback_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zelo {
namespace {

SocketError last_error() {
    // errno is copied before strerror runs, so the code reported is the one the failed call set.
    const int code = errno;
    return SocketError{code, std::strerror(code)};
}

void close_fd(int& fd) {
    // A negative descriptor means already closed or moved from; setting -1 afterwards lets the
    // destructor call close() again after an explicit close() without closing a reused number.
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

Expected<void, SocketError> set_flag(int fd, int flag, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return make_unexpected(last_error());
    }
    const int wanted = on ? (flags | flag) : (flags & ~flag);
    // F_SETFL is skipped when the flag already has the wanted state, so an unchanged mode costs
    // one system call.
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) {
        return make_unexpected(last_error());
    }
    return {};
}

Expected<void, SocketError> set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
    // A zero timeval means no limit to the kernel, which is what "none" asks for.
    timeval value{};
    if (limit.count() > 0) {
        // For example 1500 ms gives tv_sec 1 and tv_usec 500000; a zero or negative limit leaves
        // the timeval zero.
        value.tv_sec = static_cast<time_t>(limit.count() / 1000);
        value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    }
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        return make_unexpected(last_error());
    }
    return {};
}

}  // namespace

bool SocketError::would_block() const {
    // On Linux the two codes are equal; testing both covers systems where they differ.
    return code == EAGAIN || code == EWOULDBLOCK;
}

bool SocketError::timed_out() const {
    // A receive or send time-out on a blocking socket ends the call with EAGAIN.
    return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
}

SocketConnection::~SocketConnection() {
    close();
}

SocketConnection::SocketConnection(SocketConnection&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

SocketConnection& SocketConnection::operator=(SocketConnection&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Expected<void, SocketError> SocketConnection::set_blocking() {
    return set_flag(m_fd, O_NONBLOCK, false);
}

Expected<void, SocketError> SocketConnection::set_receive_timeout(std::chrono::milliseconds limit) {
    return set_time_limit(m_fd, SO_RCVTIMEO, limit);
}

Expected<void, SocketError> SocketConnection::set_send_timeout(std::chrono::milliseconds limit) {
    return set_time_limit(m_fd, SO_SNDTIMEO, limit);
}

Expected<std::size_t, SocketError> SocketConnection::receive(std::span<char> buffer) {
    for (;;) {
        // A return of 0 is the peer's orderly shutdown and is passed on as zero bytes, not as an
        // error; only EINTR is retried, so a receive time-out comes back as an EAGAIN error.
        const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return make_unexpected(last_error());
        }
    }
}

Expected<void, SocketError> SocketConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that hung up gives EPIPE here instead of ending the process.
        const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return make_unexpected(last_error());
        }
        // send may take fewer bytes than offered; the loop sends the rest until the view is empty.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

void SocketConnection::close() {
    close_fd(m_fd);
}

Expected<LoopbackListener, SocketError> LoopbackListener::bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return make_unexpected(last_error());
    }
    // Wrapping the descriptor at once means the listener's destructor closes it on the bind and
    // listen failure paths below.
    LoopbackListener listener(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which port() then reads back through getsockname.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        return make_unexpected(last_error());
    }
    return listener;
}

LoopbackListener::~LoopbackListener() {
    close();
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Expected<std::uint16_t, SocketError> LoopbackListener::port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return make_unexpected(last_error());
    }
    return ntohs(address.sin_port);
}

Expected<void, SocketError> LoopbackListener::set_nonblocking() {
    return set_flag(m_fd, O_NONBLOCK, true);
}

Expected<SocketConnection, SocketError> LoopbackListener::accept() {
    for (;;) {
        // Accepted sockets do not inherit O_NONBLOCK on Linux; the receiver sets the mode it wants anyway.
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // A new SocketConnection owns the accepted descriptor; the listener keeps listening on
            // its own.
            return SocketConnection(fd);
        }
        // A connection that was reset while it waited is not the listener's failure: take the next one.
        if (errno != EINTR && errno != ECONNABORTED) {
            return make_unexpected(last_error());
        }
    }
}

void LoopbackListener::close() {
    close_fd(m_fd);
}

}  // namespace zelo
