#include "shell/gtk/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <vector>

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

CredentialError keyring_locked() {
    return CredentialError{CredentialError::Kind::StoreFailed, "the keyring is locked"};
}

// Attribute tables as libsecret takes them.
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

AttributesPtr attributes_of(const CredentialEntry& entry) {
    return AttributesPtr(secret_attributes_build(&kSchema, "service", entry.service.c_str(), "user",
                                                 entry.user.c_str(), nullptr));
}

// The desktop's Secret Service, the process-wide proxy libsecret shares.
Expected<GObjectPtr<SecretService>, CredentialError> default_service() {
    GErrorPtr error;
    auto service =
        GObjectPtr<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out()));
    if (!service) {
        return make_unexpected(store_failed(error));
    }
    return service;
}

// The items stored under ENTRY in any collection, unlocked ones first, locked ones included: only the first
// one unless FLAGS has SECRET_SEARCH_ALL. Nothing is unlocked and no secret is loaded.
Expected<std::vector<GObjectPtr<SecretItem>>, CredentialError> find_items(const CredentialEntry& entry,
                                                                          SecretSearchFlags flags) {
    auto service = default_service();
    if (!service) {
        return make_unexpected(service.error());
    }
    AttributesPtr attributes = attributes_of(entry);
    GErrorPtr error;
    GList* found =
        secret_service_search_sync(service->get(), &kSchema, attributes.get(), flags, nullptr, error.out());
    if (error) {
        g_list_free_full(found, g_object_unref);
        return make_unexpected(store_failed(error));
    }
    std::vector<GObjectPtr<SecretItem>> items;
    for (GList* at = found; at != nullptr; at = at->next) {
        items.push_back(GObjectPtr<SecretItem>::adopt(SECRET_ITEM(at->data)));
    }
    g_list_free(found);
    return items;
}

}  // namespace

// Each sync call runs a main context of its own, pushed as the calling thread's default for the call, so the
// calls are safe on any thread, the GTK main thread included (its loop does not turn while the service
// answers, and nothing in the loop waits on the store).
//
// No call here asks the service to unlock anything: an unlock raises the desktop's password prompt, and the
// store is read at start-up, on the main thread, where a prompt nobody answers would hold the program before
// it shows a window. A locked keyring fails every call instead, as a store that cannot be reached does.

Expected<std::string, CredentialError> SecretServiceStore::read(const CredentialEntry& entry) {
    if (auto refused = check_names(entry)) {
        return make_unexpected(*refused);
    }
    auto found = find_items(entry, SECRET_SEARCH_NONE);
    if (!found) {
        return make_unexpected(found.error());
    }
    // The search lists unlocked items first.
    SecretItem* item = found->empty() ? nullptr : found->front().get();
    if (item == nullptr) {
        return make_unexpected(CredentialError{CredentialError::Kind::NoEntry, "no credential is stored"});
    }
    if (secret_item_get_locked(item)) {
        return make_unexpected(keyring_locked());
    }
    GErrorPtr error;
    if (!secret_item_load_secret_sync(item, nullptr, error.out())) {
        return make_unexpected(store_failed(error));
    }
    // Binary, so that a stored value that is not text can be told from a missing one.
    SecretValuePtr value(secret_item_get_secret(item));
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
    auto service = default_service();
    if (!service) {
        return make_unexpected(service.error());
    }
    GErrorPtr error;
    auto collection = GObjectPtr<SecretCollection>::adopt(secret_collection_for_alias_sync(
        service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (error) {
        return make_unexpected(store_failed(error));
    }
    // Creating a keyring would prompt for its password, and the service asks for an unlock when an item
    // goes into a locked one.
    if (!collection) {
        return make_unexpected(
            CredentialError{CredentialError::Kind::StoreFailed, "there is no default keyring"});
    }
    if (secret_collection_get_locked(collection.get())) {
        return make_unexpected(keyring_locked());
    }
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label = "Zelo credential (" + entry.service + ", " + entry.user + ")";
    AttributesPtr attributes = attributes_of(entry);
    // Replaces an item with the same attributes in the collection. The item carries the schema's name as
    // well, as every earlier version stored it.
    auto item = GObjectPtr<SecretItem>::adopt(
        secret_item_create_sync(collection.get(), &kSchema, attributes.get(), label.c_str(), value.get(),
                                SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
    if (error || !item) {
        return make_unexpected(store_failed(error));
    }
    return {};
}

Expected<void, CredentialError> SecretServiceStore::remove(const CredentialEntry& entry) {
    if (auto refused = check_names(entry)) {
        return make_unexpected(*refused);
    }
    auto found = find_items(entry, SECRET_SEARCH_ALL);
    if (!found) {
        return make_unexpected(found.error());
    }
    if (found->empty()) {
        return make_unexpected(CredentialError{CredentialError::Kind::NoEntry, "no credential is stored"});
    }
    // A locked copy would outlive the sign-out and come back once the keyring is unlocked: nothing is
    // deleted then, and the caller learns that the credential stays.
    for (const auto& item : *found) {
        if (secret_item_get_locked(item.get())) {
            return make_unexpected(keyring_locked());
        }
    }
    for (const auto& item : *found) {
        GErrorPtr error;
        if (!secret_item_delete_sync(item.get(), nullptr, error.out())) {
            return make_unexpected(store_failed(error));
        }
    }
    return {};
}

}  // namespace zelo::gtk
