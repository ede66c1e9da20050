#include "shell/gtk/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>

#include "base/text.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace zelo::gtk {
namespace {

using shell::CredentialEntry;
using shell::CredentialError;

// DONT_MATCH_NAME: items are found by the two attributes alone, as `secret-tool lookup service S user U`
// finds them, and an item another tool stored under the same pair is the same credential.
const SecretSchema kSchema = {
    "app.zeloai.zelo.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The secret's owning reference.
struct SecretValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;

CredentialError store_failed(const GErrorPtr& error) {
    return CredentialError{CredentialError::Kind::StoreFailed, error.message()};
}

// Attribute values travel as D-Bus strings, which must be UTF-8; libsecret would warn on stderr and refuse.
std::optional<CredentialError> check_names(const CredentialEntry& entry) {
    if (!is_valid_utf8(entry.service) || !is_valid_utf8(entry.user)) {
        return CredentialError{CredentialError::Kind::StoreFailed,
                               "the credential's service or user is not text"};
    }
    return std::nullopt;
}

}  // namespace

// Each sync call runs a main context of its own, pushed as the calling thread's default for the call, so the
// calls are safe on any thread, the GTK main thread included (its loop does not turn while the service
// answers, and nothing in the loop waits on the store).

Expected<std::string, CredentialError> SecretServiceStore::read(const CredentialEntry& entry) {
    if (auto refused = check_names(entry)) {
        return make_unexpected(*refused);
    }
    GErrorPtr error;
    // The binary form, so that a stored value that is not text can be told from a missing one.
    SecretValuePtr value(secret_password_lookup_binary_sync(&kSchema, nullptr, error.out(), "service",
                                                            entry.service.c_str(), "user", entry.user.c_str(),
                                                            nullptr));
    if (error) {
        return make_unexpected(store_failed(error));
    }
    if (!value) {
        return make_unexpected(CredentialError{CredentialError::Kind::NoEntry, "no credential is stored"});
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (!is_valid_utf8(secret)) {
        return make_unexpected(
            CredentialError{CredentialError::Kind::BadData, "the stored credential is not text"});
    }
    return secret;
}

Expected<void, CredentialError> SecretServiceStore::write(const CredentialEntry& entry,
                                                          const std::string& secret) {
    if (auto refused = check_names(entry)) {
        return make_unexpected(*refused);
    }
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label = "Zelo credential (" + entry.service + ", " + entry.user + ")";
    GErrorPtr error;
    // Storing replaces an item with the same attributes in the collection.
    gboolean stored = secret_password_store_binary_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, error.out(), "service",
        entry.service.c_str(), "user", entry.user.c_str(), nullptr);
    if (error || !stored) {
        return make_unexpected(store_failed(error));
    }
    return {};
}

Expected<void, CredentialError> SecretServiceStore::remove(const CredentialEntry& entry) {
    if (auto refused = check_names(entry)) {
        return make_unexpected(*refused);
    }
    GErrorPtr error;
    gboolean removed = secret_password_clear_sync(&kSchema, nullptr, error.out(), "service",
                                                  entry.service.c_str(), "user", entry.user.c_str(), nullptr);
    if (error) {
        return make_unexpected(store_failed(error));
    }
    if (!removed) {
        return make_unexpected(CredentialError{CredentialError::Kind::NoEntry, "no credential is stored"});
    }
    return {};
}

}  // namespace zelo::gtk
