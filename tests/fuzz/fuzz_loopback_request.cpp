// The loopback receiver's judgement of a request line from any local client: never crashes, answers with one
// of its three answers, and only a page ends the wait (the success page with a code that is not empty).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "account/loopback_receiver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelo::account;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const ServedRequest served = answer_request_line(line, "state-for-the-fuzzer");
    if (served.answer == kNotFoundAnswer) {
        if (served.outcome) {
            __builtin_trap();
        }
    } else if (served.answer == sign_in_result_page(ResultPage::Success)) {
        const auto* code = served.outcome ? std::get_if<LoopbackCode>(&*served.outcome) : nullptr;
        if (code == nullptr || code->code.empty()) {
            __builtin_trap();
        }
    } else if (served.answer == sign_in_result_page(ResultPage::Failure)) {
        if (!served.outcome || !std::holds_alternative<LoopbackFailed>(*served.outcome)) {
            __builtin_trap();
        }
    } else {
        __builtin_trap();
    }
    return 0;
}
