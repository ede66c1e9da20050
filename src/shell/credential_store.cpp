#include "shell/credential_store.hpp"

#include "base/text.hpp"

namespace zelo::shell {

std::string attribute_too_long_text(std::string_view name, std::size_t limit) {
    return "Attribute '" + std::string(name) + "' is longer than platform limit of " + std::to_string(limit) +
           " chars";
}

Expected<CredentialEntry, CredentialError> open_credential_entry(std::string service, std::string user) {
    return CredentialEntry{std::move(service), std::move(user)};
}

Expected<std::string, CredentialError> read_credential(CredentialStore& store, const CredentialEntry& entry) {
    return store.read(entry);
}

Expected<void, CredentialError> write_credential(CredentialStore& store, const CredentialEntry& entry,
                                                 const std::string& secret) {
    // The limit counts UTF-16 bytes, as the Windows store keeps them.
    if (utf16_length(secret) * 2 > kMaxSecretBytes) {
        return make_unexpected(
            CredentialError{CredentialError::Kind::TooLong,
                            attribute_too_long_text("password encoded as UTF-16", kMaxSecretBytes)});
    }
    return store.write(entry, secret);
}

Expected<void, CredentialError> delete_credential(CredentialStore& store, const CredentialEntry& entry) {
    return store.remove(entry);
}

const std::string& credential_error_text(const CredentialError& error) {
    return error.text();
}

}  // namespace zelo::shell
