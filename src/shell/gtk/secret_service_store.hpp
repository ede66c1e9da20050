// The credential store on the desktop's Secret Service (libsecret): one item per (service, user) pair in the
// default collection. A locked keyring fails the calls; none asks to unlock it. Any thread; each call blocks
// until the service answers. Owned by the GtkShell.
#pragma once

#ifndef ZELO_BUILDING_SHELL_GTK
#error "shell/gtk internals are private to zelo_shell_gtk"
#endif

#include <string>

#include "shell/credential_store.hpp"

namespace zelo::gtk {

class SecretServiceStore final : public shell::CredentialStore {
  public:
    Expected<std::string, shell::CredentialError> read(const shell::CredentialEntry& entry) override;
    Expected<void, shell::CredentialError> write(const shell::CredentialEntry& entry,
                                                 const std::string& secret) override;
    Expected<void, shell::CredentialError> remove(const shell::CredentialEntry& entry) override;
};

}  // namespace zelo::gtk
