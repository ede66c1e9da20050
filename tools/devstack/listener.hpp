// One loopback HTTP server of the stand-ins: binds 127.0.0.1 (refusing a port another socket holds), answers
// on its own threads, and stops without waiting out idle keep-alive connections. Owned by Devstack; bind,
// start and stop from the owner's thread, close_connection from any.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/expected.hpp"
#include "devstack/devstack.hpp"

namespace zelo::devstack {

// Connected sockets of this process whose local end is 127.0.0.1:`local_port` (the listening socket has no
// peer and is skipped); peer_port < 0 means any peer. The server library never hands its sockets to
// handlers, so this is how a connection is ended without a reply, and how idle keep-alive connections are
// released when a server stops instead of after their 5 s time-out. The tests' own server uses it too.
std::vector<int> connection_sockets(std::uint16_t local_port, int peer_port);

// Shuts both directions of every socket connection_sockets finds; any thread.
void shut_down_connections(std::uint16_t local_port, int peer_port);

class Listener {
  public:
    explicit Listener(std::string service);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Routes are added here before start().
    httplib::Server& server() { return m_server; }

    // 0 lets the kernel choose.
    Expected<void, StartError> bind(std::uint16_t port);
    // Runs the accept loop on a thread of its own; returns once it accepts.
    void start();
    // Stops accepting, ends every open connection and waits for the answering threads. Idempotent.
    void stop();

    std::uint16_t port() const { return m_port; }
    std::string origin() const;

    // Ends the connection whose peer is 127.0.0.1:`remote_port` without a reply; what the server writes to
    // it afterwards is dropped.
    void close_connection(int remote_port) const;

  private:
    httplib::Server m_server;
    std::string m_service;
    std::uint16_t m_port = 0;
    int m_bound_socket = -1;  // bound but not yet handed to the accept loop: ours to close
    std::thread m_thread;
    std::atomic<bool> m_loop_done{false};
    bool m_started = false;
};

}  // namespace zelo::devstack
