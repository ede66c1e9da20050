// The OS secret store as the program uses it: one secret text per (service, user) pair that can be read,
// created or replaced, and deleted. Implemented by the backend (libsecret on Linux); any thread, calls block.
// Owned by the shell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zelo::shell {

struct CredentialError {
    enum class Kind {
        NoEntry,      // nothing is stored under that pair
        BadData,      // something is stored but it is not text
        TooLong,      // refused before the store was touched: see kMaxSecretBytes
        StoreFailed,  // the store is missing, locked or failed
    };
    Kind kind = Kind::StoreFailed;
    std::string message;

    const std::string& text() const { return message; }
};

// Names one secret in the store.
struct CredentialEntry {
    std::string service;
    std::string user;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    virtual Expected<std::string, CredentialError> read(const CredentialEntry& entry) = 0;
    // Creates the secret or replaces the one there.
    virtual Expected<void, CredentialError> write(const CredentialEntry& entry,
                                                  const std::string& secret) = 0;
    // Fails with NoEntry when nothing was stored.
    virtual Expected<void, CredentialError> remove(const CredentialEntry& entry) = 0;
};

// The Windows credential store holds at most 2,560 bytes of UTF-16 per secret. Every backend applies the same
// limit so that a stored secret can move between platforms.
inline constexpr std::size_t kMaxSecretBytes = 2560;

// "Attribute '{name}' is longer than platform limit of {limit} chars"
std::string attribute_too_long_text(std::string_view name, std::size_t limit);

// The store operations as the program calls them. write_credential refuses a secret longer than
// kMaxSecretBytes in UTF-16 before the store is touched.
Expected<CredentialEntry, CredentialError> open_credential_entry(std::string service, std::string user);
Expected<std::string, CredentialError> read_credential(CredentialStore& store, const CredentialEntry& entry);
Expected<void, CredentialError> write_credential(CredentialStore& store, const CredentialEntry& entry,
                                                 const std::string& secret);
Expected<void, CredentialError> delete_credential(CredentialStore& store, const CredentialEntry& entry);
const std::string& credential_error_text(const CredentialError& error);

}  // namespace zelo::shell
