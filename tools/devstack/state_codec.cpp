/*
 * Turns the devstack's persistent data into one JSON text and back. encode_state writes the
 * accounts, the unexpired ID tokens, the refresh tokens, the sessions and the notifications under
 * a version number. decode_state checks that version, then reads every section through a single
 * Reader, which keeps only the first fault so that a rejected text gets one message naming the
 * spot. restore_state moves a decoded SavedState into Data. ID-token expiries are stored without
 * the clock offset: encoding subtracts the offset and restoring adds it back.
 */
#include "devstack/state_codec.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "devstack/timestamps.hpp"

namespace zelo::devstack {
namespace {

using nlohmann::json;
using Milliseconds = std::chrono::milliseconds;

// This decides whether text() accepts "". Keys and ids refuse it; passwords and free text allow
// it.
enum class Emptiness { Refused, Allowed };

// Reads one state text; every getter notes the first fault, named by where it is ("accounts[2].email").
class Reader {
  public:
    const std::optional<std::string>& fault() const { return m_fault; }

    // Only the first fault is kept, so later faults, often consequences of it, do not replace the
    // message. For example, with both accounts[0].uid and accounts[1].email bad, only the first is
    // reported.
    void fail(std::string why) {
        if (!m_fault)
            m_fault = std::move(why);
    }

    // The members of the array `key` that are objects; a fault for anything else.
    std::vector<const json*> objects(const json& top, std::string_view key) {
        std::vector<const json*> found;
        const json* array = json_object_member(top, key);
        // A missing or non-array member records a fault and returns an empty list, so the caller's
        // loop runs zero times.
        if (array == nullptr || !array->is_array()) {
            fail(std::string(key) + " must be an array");
            return found;
        }
        // A non-object element records a fault, but the remaining objects are still returned so
        // reading can go on.
        for (size_t i = 0; i < array->size(); ++i) {
            if (!(*array)[i].is_object())
                fail(place(key, i) + " must be an object");
            else
                found.push_back(&(*array)[i]);
        }
        return found;
    }

    std::string text(const json& object, std::string_view key, const std::string& where,
                     Emptiness emptiness) {
        const std::optional<std::string_view> value = json_string(object, key);
        if (!value || (emptiness == Emptiness::Refused && value->empty())) {
            fail(where + "." + std::string(key) +
                 (emptiness == Emptiness::Allowed ? " must be a string" : " must be a non-empty string"));
            // After a fault, an empty string is returned so the caller can continue; decode_state
            // discards the result because the fault is set.
            return {};
        }
        return std::string(*value);
    }

    std::uint64_t number(const json& object, std::string_view key, const std::string& where) {
        const json* member = json_object_member(object, key);
        // A missing member and one that json_u64 does not accept give the same fault.
        const std::optional<std::uint64_t> value = member != nullptr ? json_u64(*member) : std::nullopt;
        if (!value) {
            fail(where + "." + std::string(key) + " must be a whole number");
            return 0;
        }
        return *value;
    }

    bool flag(const json& object, std::string_view key, const std::string& where) {
        const json* member = json_object_member(object, key);
        if (member == nullptr || !member->is_boolean()) {
            fail(where + "." + std::string(key) + " must be true or false");
            return false;
        }
        return member->get<bool>();
    }

    // For example, place("accounts", 2) gives "accounts[2]", which the getters extend to
    // "accounts[2].email".
    static std::string place(std::string_view key, size_t index) {
        return std::string(key) + "[" + std::to_string(index) + "]";
    }

  private:
    std::optional<std::string> m_fault;
};

// token -> uid pairs of one array; a token seen twice is a fault (the writer never repeats one).
void read_pairs(Reader& reader, const json& top, std::string_view key, std::string_view token_key,
                std::map<std::string, std::string, std::less<>>& into) {
    const std::vector<const json*> entries = reader.objects(top, key);
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string where = Reader::place(key, i);
        std::string token = reader.text(*entries[i], token_key, where, Emptiness::Refused);
        std::string uid = reader.text(*entries[i], "uid", where, Emptiness::Refused);
        // Nothing is inserted once any fault exists, even one from an earlier section; this keeps
        // the empty strings from failed reads out of the map.
        if (!reader.fault() && !into.emplace(std::move(token), std::move(uid)).second)
            reader.fail(where + " repeats an earlier " + std::string(token_key));
    }
}

std::vector<AccountRecord> read_accounts(Reader& reader, const json& top) {
    std::vector<AccountRecord> accounts;
    const std::vector<const json*> entries = reader.objects(top, "accounts");
    for (size_t i = 0; i < entries.size(); ++i) {
        const json& entry = *entries[i];
        const std::string where = Reader::place("accounts", i);
        AccountRecord record;
        record.account.uid = reader.text(entry, "uid", where, Emptiness::Refused);
        // Emails are lowercased on reading, so "A@x" and "a@x" collide in the duplicate check
        // below.
        record.account.email = ascii_lowercase_copy(reader.text(entry, "email", where, Emptiness::Refused));
        record.account.password = reader.text(entry, "password", where, Emptiness::Allowed);
        record.account.disabled = reader.flag(entry, "disabled", where);
        // The counter never passes the limit in use; a larger one means a locked account all the same.
        record.failed_sign_ins = static_cast<int>(
            std::min<std::uint64_t>(reader.number(entry, "failed_sign_ins", where), kMaxFailedSignIns));
        // One account per uid and per email, as Data::add_account keeps them.
        const bool taken =
            std::any_of(accounts.begin(), accounts.end(), [&record](const AccountRecord& other) {
                return other.account.uid == record.account.uid || other.account.email == record.account.email;
            });
        if (taken)
            reader.fail(where + " has the uid or email of an earlier account");
        // A duplicate record is still pushed; the recorded fault makes decode_state reject the
        // whole text anyway.
        accounts.push_back(std::move(record));
    }
    return accounts;
}

void read_id_tokens(Reader& reader, const json& top,
                    std::map<std::string, IssuedIdToken, std::less<>>& into) {
    const std::vector<const json*> entries = reader.objects(top, "id_tokens");
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string where = Reader::place("id_tokens", i);
        std::string token = reader.text(*entries[i], "token", where, Emptiness::Refused);
        IssuedIdToken issued;
        issued.uid = reader.text(*entries[i], "uid", where, Emptiness::Refused);
        const std::uint64_t expires_ms = reader.number(*entries[i], "expires_ms", where);
        // Past the clock's range is no real expiry.
        if (expires_ms > static_cast<std::uint64_t>(
                             std::chrono::duration_cast<Milliseconds>(Clock::duration::max()).count()))
            reader.fail(where + ".expires_ms is out of range");
        // This returns from the whole section at the first fault, before an unchecked expiry can
        // be converted or inserted.
        if (reader.fault())
            return;
        issued.expires = Clock::time_point(
            std::chrono::duration_cast<Clock::duration>(Milliseconds(static_cast<std::int64_t>(expires_ms))));
        if (!into.emplace(std::move(token), std::move(issued)).second)
            reader.fail(where + " repeats an earlier token");
    }
}

std::optional<Clock::time_point> timestamp(Reader& reader, const json& object, std::string_view key,
                                           const std::string& where) {
    const std::optional<std::string_view> text = json_string(object, key);
    // A missing member, a non-string member and a text that parse_timestamp rejects all give the
    // same fault.
    std::optional<Clock::time_point> time = text ? parse_timestamp(*text) : std::nullopt;
    if (!time)
        reader.fail(where + "." + std::string(key) + " must be a time like 2026-12-14T03:04:05.123456Z");
    return time;
}

// Times are the documents' own, written as the database writes them: they mean the same after a restart
// whatever the clock's offset.
json notifications_json(const Data& data) {
    // Each uid's documents are flattened into one array with the uid on every entry. An unset
    // created_at is written as JSON null, while create_time and update_time are always written.
    json array = json::array();
    for (const auto& [uid, documents] : data.notifications) {
        for (const auto& [id, stored] : documents) {
            array.push_back(
                {{"uid", uid},
                 {"id", id},
                 {"agent_id", stored.agent_id},
                 {"agent_name", stored.agent_name},
                 {"project_slug", stored.project_slug},
                 {"message", stored.message},
                 {"read", stored.read},
                 {"created_at", stored.created_at ? json(format_timestamp(*stored.created_at)) : json()},
                 {"create_time", format_timestamp(stored.create_time)},
                 {"update_time", format_timestamp(stored.update_time)}});
        }
    }
    return array;
}

void read_notifications(Reader& reader, const json& top,
                        std::map<std::string, NotificationDocuments, std::less<>>& into) {
    // A missing section means no notifications. A section that is present but is not an array is
    // still a fault, reported by objects().
    if (json_object_member(top, "notifications") == nullptr)
        return;
    const std::vector<const json*> entries = reader.objects(top, "notifications");
    // Unlike the other sections, this loop stops at the first fault.
    for (size_t i = 0; i < entries.size() && !reader.fault(); ++i) {
        const json& entry = *entries[i];
        const std::string where = Reader::place("notifications", i);
        const std::string uid = reader.text(entry, "uid", where, Emptiness::Refused);
        const std::string id = reader.text(entry, "id", where, Emptiness::Refused);
        StoredNotification stored;
        stored.agent_id = reader.text(entry, "agent_id", where, Emptiness::Allowed);
        stored.agent_name = reader.text(entry, "agent_name", where, Emptiness::Allowed);
        stored.project_slug = reader.text(entry, "project_slug", where, Emptiness::Allowed);
        stored.message = reader.text(entry, "message", where, Emptiness::Allowed);
        stored.read = reader.flag(entry, "read", where);
        const json* created_at = json_object_member(entry, "created_at");
        // An explicit null leaves created_at unset. An absent member goes through timestamp() and
        // is therefore a fault.
        if (created_at == nullptr || !created_at->is_null())
            stored.created_at = timestamp(reader, entry, "created_at", where);
        // value_or only keeps the loop going after a fault; the placeholder time is never used,
        // because the text is then rejected.
        stored.create_time = timestamp(reader, entry, "create_time", where).value_or(Clock::time_point());
        stored.update_time = timestamp(reader, entry, "update_time", where).value_or(Clock::time_point());
        NotificationSeed named;
        named.id = id;
        // notification_fault judges the uid together with a seed that carries only the id. Its
        // message is prefixed with the place, and only when no earlier fault exists.
        if (const std::optional<std::string> fault = notification_fault(uid, named); fault && !reader.fault())
            reader.fail(where + ": " + *fault);
        // into[uid] creates the uid's map on first use. The pair of uid and id must be unique, not
        // the id alone.
        if (!reader.fault() && !into[uid].emplace(id, std::move(stored)).second)
            reader.fail(where + " repeats an earlier uid and id");
    }
}

}  // namespace

std::string encode_state(const Data& data) {
    json accounts = json::array();
    for (const AccountRecord& record : data.accounts) {
        accounts.push_back({{"uid", record.account.uid},
                            {"email", record.account.email},
                            {"password", record.account.password},
                            {"disabled", record.account.disabled},
                            {"failed_sign_ins", record.failed_sign_ins}});
    }
    json id_tokens = json::array();
    // now is the devstack's clock, offset included. A token whose expiry has already passed by
    // that clock is not written.
    const Clock::time_point now = data.now();
    for (const auto& [token, issued] : data.id_tokens) {
        if (now >= issued.expires)
            continue;
        // Subtracting the offset stores the expiry on the real clock. For example, with an offset
        // of +1 h, an expiry of 12:00 on the devstack clock is written as 11:00.
        const auto expires_ms =
            std::chrono::duration_cast<Milliseconds>((issued.expires - data.clock_offset).time_since_epoch());
        id_tokens.push_back({{"token", token},
                             {"uid", issued.uid},
                             {"expires_ms", std::max<std::int64_t>(expires_ms.count(), 0)}});
    }
    const auto pairs = [](const std::map<std::string, std::string, std::less<>>& map, const char* token_key) {
        json array = json::array();
        for (const auto& [token, uid] : map)
            array.push_back({{token_key, token}, {"uid", uid}});
        return array;
    };
    // nlohmann::json keeps object members sorted by key, so the text's member order is
    // alphabetical, not the order listed here.
    const json state = {{"version", kStateVersion},
                        {"accounts", std::move(accounts)},
                        {"id_tokens", std::move(id_tokens)},
                        {"refresh_tokens", pairs(data.refresh_tokens, "token")},
                        {"sessions", pairs(data.sessions, "session")},
                        {"notifications", notifications_json(data)}};
    return write_json(state) + "\n";
}

Expected<SavedState, std::string> decode_state(std::string_view text) {
    // Unlike the token request, a key that appears twice here makes the text unusable.
    const auto top = read_json(text, DuplicateKeys::Reject);
    if (!top)
        return make_unexpected("not JSON: " + top.error().to_text());
    if (!top->is_object())
        return make_unexpected(std::string("not a JSON object"));
    const json* version = json_object_member(*top, "version");
    // The version must be present and exactly kStateVersion. A non-number gives no value, which
    // never equals it.
    if (version == nullptr || json_u64(*version) != static_cast<std::uint64_t>(kStateVersion))
        return make_unexpected("not version " + std::to_string(kStateVersion) + " of the state");

    // A single Reader spans every section, so the reported fault is the first one found in reading
    // order: accounts, ID tokens, refresh tokens, sessions, notifications.
    Reader reader;
    SavedState saved;
    saved.accounts = read_accounts(reader, *top);
    read_id_tokens(reader, *top, saved.id_tokens);
    read_pairs(reader, *top, "refresh_tokens", "token", saved.refresh_tokens);
    read_pairs(reader, *top, "sessions", "session", saved.sessions);
    read_notifications(reader, *top, saved.notifications);
    if (reader.fault())
        return make_unexpected(*reader.fault());
    return saved;
}

void restore_state(Data& data, SavedState saved) {
    data.accounts = std::move(saved.accounts);
    // The ID tokens are rebuilt rather than moved, because each expiry must be shifted onto this
    // devstack's clock.
    data.id_tokens.clear();
    for (auto& [token, issued] : saved.id_tokens) {
        // This mirrors encode_state's subtraction. With the current offset at +2 h, a saved 11:00
        // becomes 13:00 on the devstack clock.
        issued.expires += data.clock_offset;
        data.id_tokens.emplace(token, std::move(issued));
    }
    data.refresh_tokens = std::move(saved.refresh_tokens);
    data.sessions = std::move(saved.sessions);
    data.notifications = std::move(saved.notifications);
}

}  // namespace zelo::devstack
