#include "shell/win/credential_manager_store.hpp"

namespace zelo::shell::win {

Expected<std::string, CredentialError> CredentialManagerStore::read(const CredentialEntry&) {
    return make_unexpected(CredentialError{CredentialError::Kind::StoreFailed, "not built yet"});
}

Expected<void, CredentialError> CredentialManagerStore::write(const CredentialEntry&, const std::string&) {
    return make_unexpected(CredentialError{CredentialError::Kind::StoreFailed, "not built yet"});
}

Expected<void, CredentialError> CredentialManagerStore::remove(const CredentialEntry&) {
    return make_unexpected(CredentialError{CredentialError::Kind::StoreFailed, "not built yet"});
}

}  // namespace zelo::shell::win
