// The readers of the identity services' answers: the sign-in and refresh answers, the token-minting answer,
// Google's token answer and the lifetime text. Never crash; what they accept reads back the same; the
// lifetime follows strtoull's reading of the same digits.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "account/google_completion.hpp"
#include "account/identity_client.hpp"
#include "account/single_sign_on.hpp"
#include "base/json.hpp"

namespace {

using namespace zelo::account;

void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

void sign_in_answer(std::string_view text) {
    const auto read = read_sign_in_response(text);
    if (!read) {
        return;
    }
    const nlohmann::json object = {{"localId", read->local_id},
                                   {"email", read->email},
                                   {"idToken", read->id_token},
                                   {"refreshToken", read->refresh_token},
                                   {"expiresIn", read->expires_in}};
    const auto again = read_sign_in_response(zelo::write_json(object));
    check(again && again->local_id == read->local_id && again->email == read->email &&
          again->id_token == read->id_token && again->refresh_token == read->refresh_token &&
          again->expires_in == read->expires_in);
    const nlohmann::json array = {read->local_id, read->email, read->id_token, read->refresh_token,
                                  read->expires_in};
    const auto from_array = read_sign_in_response(zelo::write_json(array));
    check(from_array && from_array->id_token == read->id_token && from_array->expires_in == read->expires_in);
}

void refresh_answer(std::string_view text) {
    const auto read = read_refresh_response(text);
    if (!read) {
        return;
    }
    const nlohmann::json object = {{"user_id", read->user_id},
                                   {"id_token", read->id_token},
                                   {"refresh_token", read->refresh_token},
                                   {"expires_in", read->expires_in}};
    const auto again = read_refresh_response(zelo::write_json(object));
    check(again && again->user_id == read->user_id && again->id_token == read->id_token &&
          again->refresh_token == read->refresh_token && again->expires_in == read->expires_in);
}

void mint_answer(int status, std::string_view text) {
    const auto token = read_mint_answer(status, text);
    // A token only ever comes from a successful answer, and never empty.
    check(!token || (!token->empty() && status <= 399));
}

void token_answer(int status, std::string_view text) {
    const auto token = read_token_answer(status, text);
    // An ID token only ever comes from a successful answer, and only from one that is JSON.
    check(!token || (status <= 399 && zelo::read_json(text, zelo::DuplicateKeys::KeepLast).has_value()));
    if (!token) {
        // A refusal is the status's own; an unreadable body is never blamed on Google.
        if (const auto* rejected = std::get_if<Rejected>(&token.error())) {
            check(status >= 400 && rejected->status == status);
        }
    }
}

void lifetime(std::string_view text) {
    constexpr std::uint64_t kNow = 1'700'000'000;
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    bool only_digits = !digits.empty();
    for (char c : digits) {
        only_digits = only_digits && c >= '0' && c <= '9';
    }
    std::uint64_t expected = kNow + 3600;
    if (only_digits) {
        const std::string copy(digits);
        errno = 0;
        const unsigned long long value = std::strtoull(copy.c_str(), nullptr, 10);
        if (errno != ERANGE) {
            expected = kNow + value;
        }
    }
    check(expiry_from_expires_in(text, kNow) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (data[0] % 4) {
        case 0:
            sign_in_answer(text);
            break;
        case 1:
            refresh_answer(text);
            break;
        case 2:
            // 100 to 611: every status, odd ones included, from the second byte and the first's top bit.
            mint_answer(100 + ((data[1] << 1) | (data[0] >> 7)), text);
            token_answer(100 + ((data[1] << 1) | (data[0] >> 7)), text);
            break;
        default:
            lifetime(text);
            break;
    }
    return 0;
}
