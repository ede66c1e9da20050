// Loopback TCP sockets for a one-request HTTP receiver: a listener bound to 127.0.0.1 and the connections it
// accepts. Each object owns its descriptor (closed by the destructor or close()); move-only. One thread at a
// time per object; the objects may move between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zelo {

// A failed socket call: the system's error number and its description.
struct SocketError {
    int code = 0;
    std::string text;  // e.g. "Address already in use"

    bool would_block() const;  // nothing waiting on a non-blocking socket
    bool timed_out() const;    // a receive or send time-out ran out
};

// One accepted connection.
class SocketConnection {
  public:
    explicit SocketConnection(int fd) : m_fd(fd) {}
    ~SocketConnection();
    SocketConnection(SocketConnection&& other) noexcept;
    SocketConnection& operator=(SocketConnection&& other) noexcept;
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    Expected<void, SocketError> set_blocking();
    // Limits of each single receive and send on a blocking connection; zero or less means none.
    Expected<void, SocketError> set_receive_timeout(std::chrono::milliseconds limit);
    Expected<void, SocketError> set_send_timeout(std::chrono::milliseconds limit);
    // Up to buffer.size() bytes; 0 at the end of the stream. An interrupted receive is retried.
    Expected<std::size_t, SocketError> receive(std::span<char> buffer);
    // The whole of bytes, retrying short and interrupted sends; never raises SIGPIPE.
    Expected<void, SocketError> write_all(std::string_view bytes);
    void close();

  private:
    int m_fd = -1;
};

// A listening socket on 127.0.0.1.
class LoopbackListener {
  public:
    // Binds 127.0.0.1 on `port` (0: the system picks a free one) and listens.
    static Expected<LoopbackListener, SocketError> bind_loopback(std::uint16_t port = 0);
    ~LoopbackListener();
    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The port the listener is bound to, read back from the system.
    Expected<std::uint16_t, SocketError> port() const;
    Expected<void, SocketError> set_nonblocking();
    // The next waiting connection; on a non-blocking listener with none waiting, an error that would_block().
    Expected<SocketConnection, SocketError> accept();
    // Later connections to the port are refused.
    void close();

  private:
    explicit LoopbackListener(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace zelo
