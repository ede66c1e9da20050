// Raw HTTP/1.1 over a fresh loopback connection, for tests that send what the program's client cannot
// (cookies, any header, bodies of any type) or must see an answer exactly as sent (a redirect's Location, a
// page's every byte). Header-only; any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace zelo::test {

// One exchange with the server of `origin` ("http://127.0.0.1:PORT"). The request should say
// "Connection: close". Returns the whole response text; empty when nothing could be sent.
inline std::string raw_http(const std::string& origin, const std::string& request) {
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{20, 0};  // a server that never answers fails the test instead of hanging it
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string response;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            response.append(buffer, static_cast<size_t>(got));
    }
    if (fd >= 0)
        ::close(fd);
    return response;
}

// The JSON body of a raw response.
inline nlohmann::json raw_body(const std::string& response) {
    const size_t head_end = response.find("\r\n\r\n");
    return head_end == std::string::npos
               ? nlohmann::json()
               : nlohmann::json::parse(response.substr(head_end + 4), nullptr, false);
}

// The value of the first header `name` (compared as written) of a raw response, as sent; empty when absent.
inline std::string raw_header(const std::string& response, const std::string& name) {
    const size_t head_end = response.find("\r\n\r\n");
    const size_t start = response.find("\r\n" + name + ": ");
    if (start == std::string::npos || start >= head_end)
        return {};
    const size_t value = start + name.size() + 4;
    return response.substr(value, response.find("\r\n", value) - value);
}

}  // namespace zelo::test
