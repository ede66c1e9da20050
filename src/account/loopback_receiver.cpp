#include "account/loopback_receiver.hpp"
