// The reader of the session text kept in the secret store: never crashes, and whatever it accepts comes back
// unchanged through the writer and through the array form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/session.hpp"
#include "base/json.hpp"

namespace {

std::string array_form(const zelo::account::Session& session) {
    std::string out = "[";
    for (const std::string* text :
         {&session.uid, &session.email, &session.id_token, &session.refresh_token}) {
        zelo::write_json_string(out, *text);
        out.push_back(',');
    }
    out += std::to_string(session.expires_at) + "]";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto session = zelo::account::read_stored_session(text);
    if (!session) {
        return 0;
    }
    const std::string written = zelo::account::write_stored_session(*session);
    const auto reread = zelo::account::read_stored_session(written);
    if (!reread || *reread != *session) {
        __builtin_trap();
    }
    // The writer's form is canonical: writing what it reads back gives the same bytes.
    if (zelo::account::write_stored_session(*reread) != written) {
        __builtin_trap();
    }
    if (zelo::account::read_stored_session(array_form(*session)) != session) {
        __builtin_trap();
    }
    return 0;
}
