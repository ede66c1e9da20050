#include "shell/win/credential_manager_store.hpp"

#include <windows.h>

#include <wincred.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace zelo::shell::win {
namespace {

// A credential that CredReadW returned; its secret bytes are wiped before CredFree releases it.
struct CredentialDeleter {
    void operator()(CREDENTIALW* credential) const {
        if (credential->CredentialBlob != nullptr) {
            SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        }
        CredFree(credential);
    }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialDeleter>;

// Wipes a copy of a secret when it goes out of scope.
class WipedUnits {
  public:
    explicit WipedUnits(std::u16string units) : m_units(std::move(units)) {}
    WipedUnits(const WipedUnits&) = delete;
    WipedUnits& operator=(const WipedUnits&) = delete;
    ~WipedUnits() { SecureZeroMemory(m_units.data(), m_units.size() * sizeof(char16_t)); }
    std::u16string& get() { return m_units; }

  private:
    std::u16string m_units;
};

// wchar_t is a UTF-16 code unit on Windows.
std::wstring to_wide(std::string_view utf8) {
    const std::u16string units = encode_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

std::wstring target_name(const CredentialEntry& entry) {
    return to_wide(entry.user + "." + entry.service);
}

// "CredWriteW failed: Win32 error 1312 (A specified logon session does not exist.)"; the system's text is
// left out when it has none.
CredentialError store_failed(std::string_view call, DWORD code) {
    std::string text = std::string(call) + " failed: Win32 error " + std::to_string(code);
    wchar_t message[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), message, 512, nullptr);
    // The system's texts end in a line break, sometimes after a full stop.
    while (length > 0 && (message[length - 1] == L'\r' || message[length - 1] == L'\n' ||
                          message[length - 1] == L' ' || message[length - 1] == L'.')) {
        --length;
    }
    if (auto described = decode_utf16(std::u16string(message, message + length)); described && length > 0) {
        text += " (" + *described + ")";
    }
    return CredentialError{CredentialError::Kind::StoreFailed, std::move(text)};
}

CredentialError no_entry() {
    return CredentialError{CredentialError::Kind::NoEntry, "no credential is stored"};
}

CredentialError bad_data() {
    return CredentialError{CredentialError::Kind::BadData, "the stored credential is not UTF-16 text"};
}

}  // namespace

Expected<std::string, CredentialError> CredentialManagerStore::read(const CredentialEntry& entry) {
    std::wstring target = target_name(entry);
    PCREDENTIALW raw = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
        const DWORD code = GetLastError();
        return make_unexpected(code == ERROR_NOT_FOUND ? no_entry() : store_failed("CredReadW", code));
    }
    CredentialPtr credential(raw);
    const DWORD size = credential->CredentialBlobSize;
    if (size % 2 != 0) {
        return make_unexpected(bad_data());
    }
    // Little-endian whatever the host, though every Windows host is.
    WipedUnits units(std::u16string(size / 2, u'\0'));
    for (DWORD i = 0; i < size / 2; ++i) {
        const BYTE* pair = credential->CredentialBlob + 2 * i;
        units.get()[i] = static_cast<char16_t>(pair[0] | (pair[1] << 8));
    }
    auto secret = decode_utf16(units.get());
    if (!secret) {
        return make_unexpected(bad_data());
    }
    return std::move(*secret);
}

Expected<void, CredentialError> CredentialManagerStore::write(const CredentialEntry& entry,
                                                              const std::string& secret) {
    std::wstring target = target_name(entry);
    std::wstring user = to_wide(entry.user);
    WipedUnits units(encode_utf16(secret));

    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    // No terminating zero: the blob is the text's units and nothing else, in the host's (little-endian)
    // order.
    credential.CredentialBlobSize = static_cast<DWORD>(units.get().size() * sizeof(char16_t));
    credential.CredentialBlob = reinterpret_cast<BYTE*>(units.get().data());
    // Lasts across logons and follows a roaming profile, so the session survives moving to another machine.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    // Writing a credential with the same target and type replaces it.
    if (!CredWriteW(&credential, 0)) {
        return make_unexpected(store_failed("CredWriteW", GetLastError()));
    }
    return {};
}

Expected<void, CredentialError> CredentialManagerStore::remove(const CredentialEntry& entry) {
    std::wstring target = target_name(entry);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD code = GetLastError();
        return make_unexpected(code == ERROR_NOT_FOUND ? no_entry() : store_failed("CredDeleteW", code));
    }
    return {};
}

}  // namespace zelo::shell::win
