// The secret store on Windows Credential Manager: one generic credential of the current user per (service,
// user) pair, named "user.service", its secret kept as UTF-16LE. Any thread; calls block briefly. Owned by
// the backend's shell.
#pragma once

#include <string>

#include "shell/credential_store.hpp"

namespace zelo::shell::win {

class CredentialManagerStore final : public CredentialStore {
  public:
    Expected<std::string, CredentialError> read(const CredentialEntry& entry) override;
    Expected<void, CredentialError> write(const CredentialEntry& entry, const std::string& secret) override;
    Expected<void, CredentialError> remove(const CredentialEntry& entry) override;
};

}  // namespace zelo::shell::win
