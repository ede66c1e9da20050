#include "account/loopback_receiver.hpp"

namespace zelo::account {

// Not built yet: the start closes the listener at once.
void receive_google_redirect(shell::Shell&, LoopbackListener listener, std::string, OAuthClient,
                             const ReceiverTiming&) {
    listener.close();
}

}  // namespace zelo::account
