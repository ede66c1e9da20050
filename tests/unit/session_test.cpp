// The stored form of a session (writer bytes, strict reader) and the session store on the fake secret store.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/session.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "base/text.hpp"
#include "support/fake_shell.hpp"

namespace zelo::account {
namespace {

using test::FakeShell;

// Both token values are distinctive, so the failure tests can search captured standard error for
// them and show that no printed line carries a token.
const std::string kSecretToken = "secret-id-token-7f3a";
const std::string kSecretRefresh = "secret-refresh-token-91bc";

// This is the session most tests use. The writer must give its members in field order (uid, email,
// id_token, refresh_token, expires_at), which the first writer test checks byte for byte.
Session sample_session() {
    return Session{"uid-1", "ann@example.com", kSecretToken, kSecretRefresh, 1700000000};
}

// --- writer
// -------------------------------------------------------------------------------------------------

TEST(WriteStoredSession, CompactMembersInFieldOrder) {
    // The stored form is compact: no white space between members, keys in field order, and the
    // expiry as a bare unquoted integer.
    EXPECT_EQ(write_stored_session(sample_session()),
              R"({"uid":"uid-1","email":"ann@example.com","id_token":"secret-id-token-7f3a",)"
              R"("refresh_token":"secret-refresh-token-91bc","expires_at":1700000000})");
}

TEST(WriteStoredSession, EscapesOnlyWhatJsonRequires) {
    Session session;
    // The explicit length 8 keeps every byte. DEL (0x7F) and the solidus must come out unchanged,
    // while the quote and the backslash get backslash escapes.
    session.uid = std::string("q\"b\\s/d\x7F", 8);
    session.email = std::string("\b\t\n\f\r\x01\x1f", 7) + std::string(1, '\0');
    session.id_token = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € 😀 stay as UTF-8
    // An empty refresh token and a zero expiry must still be written as "" and 0 rather than left
    // out.
    session.refresh_token = "";
    session.expires_at = 0;
    EXPECT_EQ(
        write_stored_session(session),
        "{\"uid\":\"q\\\"b\\\\s/d\x7F\",\"email\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000\","
        "\"id_token\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"refresh_token\":\"\",\"expires_at\":0}");
}

TEST(WriteStoredSession, LargestExpiryInPlainDigits) {
    Session session = sample_session();
    // UINT64_MAX must print as all twenty digits, not in exponent form or as a signed value, so
    // the reader's upper bound can round-trip.
    session.expires_at = UINT64_MAX;
    const std::string text = write_stored_session(session);
    EXPECT_TRUE(text.ends_with(R"("expires_at":18446744073709551615})")) << text;
}

// --- reader
// -------------------------------------------------------------------------------------------------

struct ReadCase {
    // The name goes to SCOPED_TRACE, so a failing row identifies itself.
    const char* name;
    std::string text;
    // nullopt means the reader must refuse the text.
    std::optional<Session> expected;
};

// kAll holds the four text members without braces or expiry, so rows can splice other members
// before or after it.
const std::string kAll = R"("uid":"u","email":"e","id_token":"i","refresh_token":"r")";
// Every accepted row built from kAll with expiry 5 must decode to this session.
const Session kShort{"u", "e", "i", "r", 5};

// For example, object_with_expiry("05") gives the four text members followed by "expires_at":05,
// so each row changes only the spelling of the expiry.
std::string object_with_expiry(const std::string& expiry) {
    return "{" + kAll + R"(,"expires_at":)" + expiry + "}";
}

TEST(ReadStoredSession, AcceptsOnlyTheStrictForms) {
    // Accepted rows come first. The reader takes either an object with each of the five keys
    // exactly once, with unknown keys skipped even when repeated or nested, or an array of exactly
    // five elements in field order. It refuses a repeated known key (even one spelt with an
    // escape), an expiry that is negative, fractional, quoted, padded or above 2^64-1, trailing
    // text, a form feed, a byte order mark and invalid UTF-8.
    const ReadCase cases[] = {
        {"plain object", object_with_expiry("5"), kShort},
        {"members in another order",
         R"({"expires_at":5,"refresh_token":"r","id_token":"i","email":"e","uid":"u"})", kShort},
        {"white space around and inside",
         " \t\r\n{ \"uid\" : \"u\" ,\n\"email\":\"e\",\"id_token\":\"i\","
         "\"refresh_token\":\"r\",\"expires_at\":5 }\r\n\t ",
         kShort},
        {"escaped key names",
         R"({"\u0075id":"u","email":"e","id_token":"i","refresh_token":"r","expires_at":5})", kShort},
        {"extra members skipped whatever they hold",
         "{\"x\":{\"uid\":1,\"uid\":[{}]}," + kAll + R"(,"expires_at":5,"y":[1,"a",null],"z":-1.5e9})",
         kShort},
        {"an unknown key given twice", "{\"x\":1,\"x\":2," + kAll + R"(,"expires_at":5})", kShort},
        {"zero", object_with_expiry("0"), Session{"u", "e", "i", "r", 0}},
        {"largest expiry", object_with_expiry("18446744073709551615"),
         Session{"u", "e", "i", "r", UINT64_MAX}},
        {"five-element array", R"(["u","e","i","r",5])", kShort},
        {"array with white space", R"( [ "u" , "e" , "i" , "r" , 5 ] )", kShort},
        {"escapes decoded", R"(["a\"b\\c\/d","\u00e9\ud83d\ude00","\b\f\n\r\t","\u0000",1])",
         Session{"a\"b\\c/d", "\xC3\xA9\xF0\x9F\x98\x80", "\b\f\n\r\t", std::string(1, '\0'), 1}},

        {"missing key", R"({"uid":"u","email":"e","id_token":"i","expires_at":5})", std::nullopt},
        {"stored key given twice", "{" + kAll + R"(,"expires_at":5,"uid":"u"})", std::nullopt},
        {"stored key given twice, once escaped", "{" + kAll + R"(,"expires_at":5,"\u0075id":"u"})",
         std::nullopt},
        {"expiry given twice", "{" + kAll + R"(,"expires_at":5,"expires_at":5})", std::nullopt},
        {"negative expiry", object_with_expiry("-5"), std::nullopt},
        {"minus zero", object_with_expiry("-0"), std::nullopt},
        {"fraction", object_with_expiry("5.0"), std::nullopt},
        {"exponent", object_with_expiry("1e3"), std::nullopt},
        {"quoted expiry", object_with_expiry("\"5\""), std::nullopt},
        {"leading zero", object_with_expiry("05"), std::nullopt},
        {"expiry above 2^64-1", object_with_expiry("18446744073709551616"), std::nullopt},
        {"null expiry", object_with_expiry("null"), std::nullopt},
        {"text field not a string",
         R"({"uid":1,"email":"e","id_token":"i","refresh_token":"r","expires_at":5})", std::nullopt},
        {"text field null", R"({"uid":null,"email":"e","id_token":"i","refresh_token":"r","expires_at":5})",
         std::nullopt},
        {"trailing text after the brace", object_with_expiry("5") + "x", std::nullopt},
        {"second value after the first", object_with_expiry("5") + " {}", std::nullopt},
        {"form feed is not white space here", "\f" + object_with_expiry("5"), std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF" + object_with_expiry("5"), std::nullopt},
        {"four-element array", R"(["u","e","i","r"])", std::nullopt},
        {"six-element array", R"(["u","e","i","r",5,6])", std::nullopt},
        {"array with a quoted expiry", R"(["u","e","i","r","5"])", std::nullopt},
        {"array with a number in a text field", R"(["u",2,"i","r",5])", std::nullopt},
        {"object in another shape", R"({"session":{"uid":"u"}})", std::nullopt},
        {"a plain string", R"("u")", std::nullopt},
        {"empty text", "", std::nullopt},
        {"cut short", "{" + kAll, std::nullopt},
        {"invalid UTF-8 in a text", "[\"\xFF\",\"e\",\"i\",\"r\",5]", std::nullopt},
    };
    // EXPECT_EQ is not fatal, so every row is checked even after one fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_stored_session(c.text), c.expected) << c.text;
    }
}

TEST(ReadStoredSession, AwkwardTextsRoundTrip) {
    // every_control gathers all 32 control bytes, 0x00 through 0x1F, and the writer must escape
    // each of them.
    std::string every_control;
    for (char c = 0; c < 0x20; ++c) {
        every_control.push_back(c);
    }
    // The texts are ones a careless reader could mishandle: all-empty fields, every control byte,
    // UINT64_MAX, and text that itself looks like JSON or like an escape sequence.
    const Session sessions[] = {
        sample_session(),
        Session{"", "", "", "", 0},
        Session{"\"quoted\" \\back\\slash\\", every_control, "\x7F/\xC2\x85\xE2\x80\xA8\xEF\xBB\xBF",
                "\xF0\x9F\x98\x80 \xE4\xB8\xAD\xE6\x96\x87 \xD7\xA2\xD7\x91", UINT64_MAX},
        Session{"{\"uid\":\"x\"}", "[1,2]", ":,", "\\u0000", 1},
    };
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.uid);
        // For anything the writer produces, the reader must give back an equal session.
        EXPECT_EQ(read_stored_session(write_stored_session(session)), session);
    }
}

TEST(CloneSession, CopiesOrKeepsNone) {
    const std::optional<Session> session = sample_session();
    // A present session comes back equal, and nullopt stays nullopt.
    EXPECT_EQ(clone_session(session), session);
    EXPECT_EQ(clone_session(std::nullopt), std::nullopt);
}

// --- store
// --------------------------------------------------------------------------------------------------

class SessionStoreTest : public ::testing::Test {
  protected:
    SessionStoreTest() {
        // Each store test points the app state at the fake shell's secret store under one service
        // and user slot, so stored() and put_stored() reach the same entry that save_session
        // writes.
        m_state.credential = CredentialSlot{std::string(kCredentialService), std::string(kCredentialUser)};
        m_state.credential_store = &m_shell.store;
    }

    std::optional<std::string> stored() const {
        // This reads the fake's map directly rather than through read(), so the test sees what is
        // really kept even while the store is set to fail.
        const auto found =
            m_shell.store.secrets.find({std::string(kCredentialService), std::string(kCredentialUser)});
        return found == m_shell.store.secrets.end() ? std::nullopt : std::optional(found->second);
    }
    // The seeded text need not be a valid stored form.
    void put_stored(std::string text) {
        m_shell.store.secrets[{std::string(kCredentialService), std::string(kCredentialUser)}] =
            std::move(text);
    }
    // Saves and returns what the call printed on standard error.
    std::string save_capturing(std::optional<Session> session) {
        // Capture must start before the save and be collected after it. A second capture cannot be
        // open at the same time.
        testing::internal::CaptureStderr();
        save_session(m_state, std::move(session));
        return testing::internal::GetCapturedStderr();
    }

    FakeShell m_shell;
    app::AppState m_state;
};

TEST_F(SessionStoreTest, SaveKeepsTheWritersTextUnderTheSlot) {
    // Before any save, memory holds no session.
    EXPECT_EQ(current_session(m_state), std::nullopt);
    const std::string printed = save_capturing(sample_session());
    EXPECT_EQ(printed, "");
    EXPECT_EQ(current_session(m_state), sample_session());
    EXPECT_EQ(stored(), write_stored_session(sample_session()));
    // Exactly one store call: a write to the slot, with no read or remove before it.
    EXPECT_EQ(m_shell.store.calls, (std::vector<std::string>{"write Zelo for Windows/session"}));
    // The next start reads back what was saved.
    EXPECT_EQ(restore_session(m_shell.store, m_state.credential), sample_session());
}

TEST_F(SessionStoreTest, SavingNoneSignsOutAndDeletesSilently) {
    save_session(m_state, sample_session());
    // Removing an entry that exists prints nothing, and the entry is gone afterwards.
    EXPECT_EQ(save_capturing(std::nullopt), "");
    EXPECT_EQ(current_session(m_state), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);

    // Nothing stored any more: the delete fails with "no entry", and that is not worth a line.
    EXPECT_EQ(save_capturing(std::nullopt), "");
    // The removal is still attempted when there is no entry to remove.
    EXPECT_EQ(m_shell.store.calls.back(), "remove Zelo for Windows/session");
    // Nor is a store that fails outright.
    m_shell.store.failure =
        shell::CredentialError{shell::CredentialError::Kind::StoreFailed, "keyring locked"};
    EXPECT_EQ(save_capturing(std::nullopt), "");
}

TEST_F(SessionStoreTest, StoreFailurePrintsOneLineAndKeepsMemory) {
    // "previous" is seeded so the test can show that a refused write leaves the earlier stored
    // text in place.
    put_stored("previous");
    m_shell.store.failure =
        shell::CredentialError{shell::CredentialError::Kind::StoreFailed, "keyring locked"};
    const std::string printed = save_capturing(sample_session());
    // The line carries only the store's error text. The next two checks make sure neither token
    // appears in it.
    EXPECT_EQ(printed, "[zelo] could not keep the session: keyring locked\n");
    EXPECT_EQ(printed.find(kSecretToken), std::string::npos);
    EXPECT_EQ(printed.find(kSecretRefresh), std::string::npos);
    // Memory takes the new session even though the store refused it.
    EXPECT_EQ(current_session(m_state), sample_session());
    EXPECT_EQ(stored(), "previous");
}

TEST_F(SessionStoreTest, SaveIfCurrentChangesNothingOnceTheSessionWasReplaced) {
    const Session refreshed{"uid-1", "ann@example.com", "id-2", "rt-2", 1700003600};
    const Session other{"uid-2", "bo@example.com", "id-bo", "rt-bo", 1700003600};
    struct Case {
        const char* name;
        std::optional<Session> current;
        std::optional<Session> replacement;
        bool saved;
        std::vector<std::string> store_calls;
    };
    // Each row first makes `current` the session, then asks to replace sample_session() with the
    // replacement. Only the two rows where sample_session() is still current change memory or call
    // the store. The last row has the same uid but a different session, so the comparison covers
    // the whole session and treats it as replaced.
    const Case cases[] = {
        {"still current: refreshed", sample_session(), refreshed, true, {"write Zelo for Windows/session"}},
        {"still current: forgotten",
         sample_session(),
         std::nullopt,
         true,
         {"remove Zelo for Windows/session"}},
        {"signed out meanwhile", std::nullopt, refreshed, false, {}},
        {"signed out meanwhile, forgetting", std::nullopt, std::nullopt, false, {}},
        {"another account meanwhile", other, refreshed, false, {}},
        {"another account meanwhile, forgetting", other, std::nullopt, false, {}},
        {"the same account refreshed meanwhile", refreshed, Session{refreshed}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_session(m_state, c.current);
        // Clearing the log after the setup save leaves only the calls that save_session_if_current
        // makes.
        m_shell.store.calls.clear();
        // A replacement equal to the current session still only counts when sample_session() is current.
        const auto expected_after = c.saved ? c.replacement : c.current;

        // The boolean result reports whether the replacement took place.
        EXPECT_EQ(save_session_if_current(m_state, sample_session(), c.replacement), c.saved);
        EXPECT_EQ(current_session(m_state), expected_after);
        // The store must agree with memory: the written form of the expected session, or no entry
        // at all.
        EXPECT_EQ(stored(),
                  expected_after ? std::optional(write_stored_session(*expected_after)) : std::nullopt);
        EXPECT_EQ(m_shell.store.calls, c.store_calls);
    }
}

// A session whose stored form takes exactly `units` UTF-16 code units, padded with astral characters (two
// units each) so that a count of bytes or of code points would give a different answer.
Session session_of_utf16_length(size_t units) {
    Session session = sample_session();
    // The padded field is emptied first, so the base length counts everything else in the stored
    // form.
    session.refresh_token.clear();
    // units must be at least base. Otherwise the size_t subtraction below wraps around.
    const size_t base = utf16_length(write_stored_session(session));
    // For example, with a base of 150 and a target of 1281, pad is 1131: 565 astral characters of
    // two units each, plus one "x".
    const size_t pad = units - base;
    for (size_t i = 0; i < pad / 2; ++i) {
        // Each four-byte UTF-8 sequence is one code point and two UTF-16 units, and the writer
        // leaves non-ASCII text unescaped.
        session.refresh_token += "\xF0\x9F\x98\x80";
    }
    // An odd remainder is filled with one single-unit ASCII character.
    if (pad % 2 != 0) {
        session.refresh_token += "x";
    }
    return session;
}

TEST_F(SessionStoreTest, StoredFormIsLimitedTo1280Utf16Units) {
    const Session fits = session_of_utf16_length(1280);
    // ASSERT stops the test if the helper missed its target, because every later check depends on
    // the exact length.
    ASSERT_EQ(utf16_length(write_stored_session(fits)), 1280u);
    EXPECT_EQ(save_capturing(fits), "");
    EXPECT_EQ(stored(), write_stored_session(fits));

    const Session too_long = session_of_utf16_length(1281);
    ASSERT_EQ(utf16_length(write_stored_session(too_long)), 1281u);
    const std::string printed = save_capturing(too_long);
    // The refusal comes from the store's length check. The message gives the limit as 2560, twice
    // the 1280-unit count.
    EXPECT_EQ(
        printed,
        "[zelo] could not keep the session: Attribute 'password encoded as UTF-16' is longer than platform "
        "limit of 2560 chars\n");
    EXPECT_EQ(printed.find(kSecretToken), std::string::npos);
    // Memory has the refused session for this run; the store keeps the previous one for the next start.
    EXPECT_EQ(current_session(m_state), too_long);
    // The refused save leaves the previous stored form untouched, so the next start restores
    // `fits`.
    EXPECT_EQ(stored(), write_stored_session(fits));
    EXPECT_EQ(restore_session(m_shell.store, m_state.credential), fits);
}

TEST_F(SessionStoreTest, RestoreGivesNothingOnAnyFailureWithoutALine) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<shell::CredentialError> failure;
    };
    // Rows cover no entry, text the reader refuses, text that is not JSON (it equals a token, so a
    // leaked message would show it), a failing store with valid text present, and BadData. Each
    // must give nullopt and print nothing.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt},
        {"refused text", object_with_expiry("-1"), std::nullopt},
        {"not JSON", "secret-id-token-7f3a", std::nullopt},
        {"store fails", write_stored_session(sample_session()),
         shell::CredentialError{shell::CredentialError::Kind::StoreFailed, "no keyring"}},
        {"undecodable data", std::nullopt,
         shell::CredentialError{shell::CredentialError::Kind::BadData, "binary"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing between rows keeps an earlier row's entry from being read.
        m_shell.store.secrets.clear();
        if (c.stored) {
            put_stored(*c.stored);
        }
        // This is assigned on every row, nullopt included, so one row's failure does not carry
        // into the next.
        m_shell.store.failure = c.failure;
        testing::internal::CaptureStderr();
        EXPECT_EQ(restore_session(m_shell.store, m_state.credential), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// The fake store is single-threaded; this one lets several threads share it, as the real store does.
class LockedStore : public shell::CredentialStore {
  public:
    // Each method holds the mutex for the whole forwarded call, so concurrent threads see the
    // fake's map change one whole operation at a time.
    Expected<std::string, shell::CredentialError> read(const shell::CredentialEntry& entry) override {
        std::lock_guard lock(m_mutex);
        return m_store.read(entry);
    }
    Expected<void, shell::CredentialError> write(const shell::CredentialEntry& entry,
                                                 const std::string& secret) override {
        std::lock_guard lock(m_mutex);
        return m_store.write(entry, secret);
    }
    Expected<void, shell::CredentialError> remove(const shell::CredentialEntry& entry) override {
        std::lock_guard lock(m_mutex);
        return m_store.remove(entry);
    }

  private:
    std::mutex m_mutex;
    test::FakeCredentialStore m_store;
};

TEST(SessionStoreThreads, ConcurrentSavesAndReadsSeeWholeSessions) {
    LockedStore store;
    app::AppState state;
    state.credential = CredentialSlot{std::string(kCredentialService), std::string(kCredentialUser)};
    state.credential_store = &store;
    // This opens its own entry for the slot, so stored() can read the raw text without going
    // through restore_session or the reader.
    const auto entry = shell::open_credential_entry(state.credential.service, state.credential.user);
    ASSERT_TRUE(entry);

    // Tokens of 300 and 200 characters give stored forms different enough that a mix of two writes
    // would show up as mismatched text.
    const Session first{"uid-a", "a@example.com", std::string(300, 'a'), std::string(300, 'A'), 1};
    const Session second{"uid-b", "b@example.com", std::string(200, 'b'), std::string(200, 'B'), 2};
    constexpr int kRounds = 2000;

    // The stored text itself: a torn write shows as such, not as a session that fails to read.
    const auto stored = [&]() -> std::optional<std::string> {
        // A failed read, including a missing entry, counts as no stored session.
        auto secret = shell::read_credential(store, *entry);
        return secret ? std::optional(*secret) : std::nullopt;
    };
    const auto stored_form = [](const std::optional<Session>& session) -> std::optional<std::string> {
        return session ? std::optional(write_stored_session(*session)) : std::nullopt;
    };
    const auto whole = [&](const std::optional<Session>& seen) {
        // nullopt counts as whole, since a sign-out may be seen at any moment.
        return !seen || *seen == first || *seen == second;
    };
    const auto whole_text = [&](const std::optional<std::string>& seen) {
        return !seen || *seen == stored_form(first) || *seen == stored_form(second);
    };

    std::atomic<int> torn_in_memory = 0;
    std::atomic<int> torn_in_store = 0;
    const auto writer = [&](const Session& own) {
        for (int i = 0; i < kRounds; ++i) {
            // Every third save signs out, so memory and the store keep switching among first,
            // second and none.
            save_session(state, i % 3 == 2 ? std::nullopt : std::optional(own));
        }
    };
    // Reads both copies: this run's, and the store's that the next start restores.
    const auto reader = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // This checks this run's copy in memory. The next check reads the copy in the store.
            if (!whole(current_session(state))) {
                ++torn_in_memory;
            }
            if (!whole_text(stored())) {
                ++torn_in_store;
            }
        }
    };
    // std::cref hands the session to the thread by reference. Both sessions outlive the joins.
    std::thread a(writer, std::cref(first));
    std::thread b(writer, std::cref(second));
    std::thread c(reader);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(torn_in_memory.load(), 0);
    EXPECT_EQ(torn_in_store.load(), 0);
    // Once the saves are over, the store holds the session this run ends with: the next start restores it.
    const auto last = current_session(state);
    EXPECT_TRUE(whole(last));
    EXPECT_EQ(stored(), stored_form(last));
}

// Saves that overlap take turns through memory and the store, so that the next start restores the session
// this run ended with. A sign-out that slipped between another save's change in memory and its store write
// would otherwise be undone at the next start.
TEST(SessionStoreThreads, OverlappingSavesLeaveMemoryAndTheStoreAgreeing) {
    LockedStore store;
    app::AppState state;
    state.credential = CredentialSlot{std::string(kCredentialService), std::string(kCredentialUser)};
    state.credential_store = &store;
    const Session refreshed{"uid-a", "a@example.com", "id-2", "rt-2", 2};
    constexpr int kRounds = 500;

    // Only the main thread touches this counter, after both joins, so it needs no atomic.
    int disagreeing = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts with sample_session() current, so the refresh stays eligible until the
        // sign-out lands.
        save_session(state, sample_session());
        std::atomic<int> ready = 0;
        // Both threads spin until each has arrived, so the refresh and the sign-out start as close
        // together as possible.
        const auto together = [&ready] {
            ++ready;
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
        };
        std::thread refresh([&] {
            together();
            (void)save_session_if_current(state, sample_session(), refreshed);
        });
        std::thread sign_out([&] {
            together();
            save_session(state, std::nullopt);
        });
        refresh.join();
        sign_out.join();
        // restore_session reads what the next start would get. It must match memory whichever of
        // the two saves finished last.
        if (restore_session(store, state.credential) != current_session(state)) {
            ++disagreeing;
        }
    }
    EXPECT_EQ(disagreeing, 0) << "of " << kRounds << " rounds";
}

}  // namespace
}  // namespace zelo::account
