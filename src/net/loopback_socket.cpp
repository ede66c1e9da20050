#include "net/loopback_socket.hpp"
