// The readers of the document database's notification rows: a document read from JSON, and a timestamp read
// from raw bytes. Never crash; an accepted row has an id without '/' and a title; a time is finite, does not
// change with white space around it, and is the same whether read alone or from a document.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "notify/notification_rows.hpp"

namespace {

using namespace zelo::notify;

void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

void check_document(std::string_view text) {
    const auto document = zelo::read_json(text);
    if (!document) {
        return;
    }
    const auto item = parse_notification_row(*document);
    if (!item) {
        return;
    }
    check(!item->id.empty() && item->id.find('/') == std::string::npos);
    check(!item->title.empty());
    check(!item->created_at || std::isfinite(*item->created_at));
}

void check_timestamp(std::string_view text) {
    const auto time = read_timestamp(text);
    check(!time || std::isfinite(*time));
    // A leading space cannot join the text's first bytes into a character, nor a trailing new-line its last.
    check(read_timestamp(" " + std::string(text) + "\n") == time);

    const nlohmann::json document = {{"name", "items/n1"},
                                     {"fields", {{"createdAt", {{"timestampValue", std::string(text)}}}}}};
    const auto item = parse_notification_row(document);
    check(item && item->created_at == time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_document(text);
    check_timestamp(text);
    return 0;
}
