// The session kept in the real Credential Manager (Wine's, in the test prefix): what the program saves is the
// credential other Windows tools see, read back raw with CredReadW, and what the next start restores; the
// size limit, signing out and stored data that is not text.
#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account/account_state.hpp"
#include "account/session.hpp"
#include "account/session_store.hpp"
#include "shell/credential_store.hpp"
#include "shell/win/credential_manager_store.hpp"

namespace zelo {
namespace {

using shell::CredentialError;
using Bytes = std::vector<BYTE>;

constexpr wchar_t kTarget[] = L"session.Zelo for Windows";
const std::string kTooLongText =
    "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

const account::Session kSession{"uid-\"7\"", "zo\xC3\xAB@example.com", "eyJ\\id.token", "refresh\ttoken",
                                1893456000};

// The UTF-16LE bytes of a UTF-8 text, converted by the system rather than by the code under test.
Bytes utf16le(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    EXPECT_GT(units, 0) << "not UTF-8";
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), units);
    Bytes bytes;
    for (const wchar_t unit : wide) {
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    return bytes;
}

// The program's credential as CredReadW returns it.
struct RawCredential {
    DWORD type = 0;
    std::wstring target;
    std::optional<std::wstring> user;
    DWORD persist = 0;
    DWORD attribute_count = 0;
    std::wstring target_alias;
    Bytes blob;
};

std::optional<RawCredential> read_raw() {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &credential)) {
        EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_FOUND});
        return std::nullopt;
    }
    RawCredential raw;
    raw.type = credential->Type;
    raw.target = credential->TargetName;
    if (credential->UserName != nullptr) {
        raw.user = credential->UserName;
    }
    raw.persist = credential->Persist;
    raw.attribute_count = credential->AttributeCount;
    raw.target_alias = credential->TargetAlias != nullptr ? credential->TargetAlias : L"";
    raw.blob.assign(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
    CredFree(credential);
    return raw;
}

// The targets of the prefix's credentials that name the program: only one, the program's, should be there.
// (The prefix lasts from run to run; a failed run may leave others.)
std::vector<std::wstring> program_targets() {
    DWORD count = 0;
    PCREDENTIALW* credentials = nullptr;
    if (!CredEnumerateW(nullptr, 0, &count, &credentials)) {
        EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_FOUND});
        return {};
    }
    std::vector<std::wstring> targets;
    for (DWORD i = 0; i < count; ++i) {
        const std::wstring target = credentials[i]->TargetName;
        if (target.find(L"Zelo") != std::wstring::npos || target.find(L"session") != std::wstring::npos) {
            targets.push_back(target);
        }
    }
    CredFree(credentials);
    return targets;
}

// Stores bytes another program could have left under the program's name.
void write_raw(Bytes blob) {
    std::wstring target = kTarget;
    std::wstring user = L"session";
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
}

class CredentialStoreTest : public testing::Test {
  protected:
    void SetUp() override {
        m_state.credential = {"Zelo for Windows", "session"};
        m_state.credential_store = &m_store;
        clear();
    }
    void TearDown() override { clear(); }

    static void clear() {
        for (const auto& target : program_targets()) {
            CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
        }
    }

    std::optional<account::Session> restore() {
        return account::restore_session(m_store, m_state.credential);
    }

    // Checks the credential holds exactly `secret`, named and kept as other Windows tools expect.
    static void expect_stored(const std::string& secret) {
        auto raw = read_raw();
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->type, DWORD{CRED_TYPE_GENERIC});
        EXPECT_EQ(raw->target, kTarget);
        EXPECT_EQ(raw->user, L"session");
        EXPECT_EQ(raw->persist, DWORD{CRED_PERSIST_ENTERPRISE});
        EXPECT_EQ(raw->attribute_count, 0u);
        EXPECT_EQ(raw->target_alias, L"");
        EXPECT_EQ(raw->blob, utf16le(secret));
        EXPECT_EQ(program_targets(), std::vector<std::wstring>{kTarget});
    }

    shell::win::CredentialManagerStore m_store;
    shell::CredentialEntry m_entry{"Zelo for Windows", "session"};
    account::AccountState m_state;
};

TEST_F(CredentialStoreTest, ASavedSessionIsTheCredentialWindowsSeesAndWhatTheNextStartRestores) {
    struct Case {
        const char* name;
        account::Session session;
    };
    const Case cases[] = {
        {"plain", kSession},
        {"quotes, backslashes and controls",
         {"\"u\\\"", "a\"b\\c@example.com", std::string("x\n\r\t\x01\x1F\x7F\0y", 9), "\\\\\"\"", 0}},
        {"non-ASCII and outside the BMP",
         {"\xC3\xA9\xE6\x97\xA5", "\xD0\xB6@example.com", "tok" + kAstral + "en", kAstral + kAstral, 42}},
        {"empty texts", {"", "", "", "", 0}},
    };
    // Each save replaces the one before: one credential all along.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        account::save_session(m_state, c.session);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        expect_stored(account::write_stored_session(c.session));
        EXPECT_EQ(restore(), c.session);
        EXPECT_EQ(account::current_session(m_state), c.session);
    }
}

TEST_F(CredentialStoreTest, SecretsUpTo1280UnitsAreStoredAndLongerOnesRefusedWithoutTouchingTheStore) {
    struct Case {
        const char* name;
        std::string secret;
        bool stored;
    };
    // An astral character counts two units although it is one character.
    const Case cases[] = {
        {"1,280 ASCII units", std::string(1280, 'a'), true},
        {"1,280 units ending in a pair", std::string(1278, 'b') + kAstral, true},
        {"1,280 units of three-byte characters",
         [] {
             std::string text;
             for (int i = 0; i < 1280; ++i) {
                 text += "\xE2\x82\xAC";
             }
             return text;
         }(),
         true},
        {"1,281 units ending in a pair", std::string(1279, 'c') + kAstral, false},
        {"1,281 ASCII units", std::string(1281, 'd'), false},
    };
    const std::string before = "stored before";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(shell::write_credential(m_store, m_entry, before));
        auto written = shell::write_credential(m_store, m_entry, c.secret);
        if (c.stored) {
            ASSERT_TRUE(written) << written.error().text();
            expect_stored(c.secret);
            EXPECT_EQ(m_store.read(m_entry), c.secret);
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().kind, CredentialError::Kind::TooLong);
            EXPECT_EQ(written.error().text(), kTooLongText);
            expect_stored(before);
        }
    }
}

TEST_F(CredentialStoreTest, ATooLongSessionStaysInMemoryAndTheStoreKeepsThePreviousOne) {
    account::save_session(m_state, kSession);
    auto huge = kSession;
    huge.id_token = std::string(2000, 'x');

    testing::internal::CaptureStderr();
    account::save_session(m_state, huge);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zelo] could not keep the session: " + kTooLongText + "\n");
    EXPECT_EQ(account::current_session(m_state), huge);
    expect_stored(account::write_stored_session(kSession));
    EXPECT_EQ(restore(), kSession);
}

TEST_F(CredentialStoreTest, SigningOutDeletesTheCredentialAndSaysNothing) {
    account::save_session(m_state, kSession);
    ASSERT_TRUE(read_raw());

    testing::internal::CaptureStderr();
    account::save_session(m_state, std::nullopt);
    // Nothing stored any more: a second sign-out is as quiet as the first.
    account::save_session(m_state, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(read_raw(), std::nullopt);
    EXPECT_EQ(program_targets(), std::vector<std::wstring>{});
    EXPECT_EQ(account::current_session(m_state), std::nullopt);
    EXPECT_EQ(restore(), std::nullopt);
    auto read = m_store.read(m_entry);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialError::Kind::NoEntry);
    auto removed = m_store.remove(m_entry);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, CredentialError::Kind::NoEntry);
}

TEST_F(CredentialStoreTest, StoredBytesAreReadAsUtf16LittleEndianAndRefusedWhenTheyAreNotText) {
    struct Case {
        const char* name;
        Bytes blob;
        // The text read, or none for BadData.
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"little-endian text", {'h', 0, 'i', 0, 0xAC, 0x20}, "hi\xE2\x82\xAC"},
        {"a pair", {0x3D, 0xD8, 0x00, 0xDE}, kAstral},
        {"nothing", {}, ""},
        {"odd length", {'h', 0, 'i'}, std::nullopt},
        {"one byte", {'{'}, std::nullopt},
        {"high surrogate at the end", {'a', 0, 0x3D, 0xD8}, std::nullopt},
        {"high surrogate before a letter", {0x3D, 0xD8, 'a', 0}, std::nullopt},
        {"low surrogate alone", {0x00, 0xDE, 'a', 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw(c.blob);
        auto read = m_store.read(m_entry);
        if (c.text) {
            EXPECT_EQ(read, *c.text);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, CredentialError::Kind::BadData);
            EXPECT_EQ(restore(), std::nullopt);
        }
    }
}

// A target name longer than the store takes makes the write fail: Windows and Wine both refuse it, with
// different codes.
TEST_F(CredentialStoreTest, AStoreFailureNamesTheWin32ErrorAndNeverTheSecret) {
    const std::string secret = "secret-7Kq";
    m_state.credential.service = std::string(40000, 's');
    auto huge_name = kSession;
    huge_name.refresh_token = secret;

    auto written = m_store.write({m_state.credential.service, "session"}, secret);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, CredentialError::Kind::StoreFailed);
    EXPECT_EQ(written.error().text().rfind("CredWriteW failed: Win32 error ", 0), 0u)
        << written.error().text();

    testing::internal::CaptureStderr();
    account::save_session(m_state, huge_name);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind("[zelo] could not keep the session: CredWriteW failed: Win32 error ", 0), 0u)
        << errors;
    EXPECT_EQ(errors.find(secret), std::string::npos);
    EXPECT_EQ(account::current_session(m_state), huge_name);
    EXPECT_EQ(program_targets(), std::vector<std::wstring>{});
}

}  // namespace
}  // namespace zelo
