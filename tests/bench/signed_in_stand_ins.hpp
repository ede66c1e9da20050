// The service stand-ins in this process, on the ports this build's deployment names, with the demo account's
// session kept in the secret service: what a signed-in user's machine offers the program when it starts.
// Owned by the bench's thread; the stand-ins answer on their own threads.
#pragma once

#include <memory>

#include "devstack/devstack.hpp"

namespace zelo::bench {

class SignedInStandIns {
  public:
    // Throws std::runtime_error when a port is taken, the demo account is refused or the secret service
    // does not keep the session.
    SignedInStandIns();
    // Forgets the kept session, so later starts see a user who is not signed in.
    ~SignedInStandIns();
    SignedInStandIns(const SignedInStandIns&) = delete;
    SignedInStandIns& operator=(const SignedInStandIns&) = delete;

    devstack::Devstack& stand_ins() { return *m_stand_ins; }

  private:
    std::unique_ptr<devstack::Devstack> m_stand_ins;
};

// Drops a session a crashed bench may have left in the secret service.
void forget_stored_session();

}  // namespace zelo::bench
