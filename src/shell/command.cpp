#include "shell/command.hpp"

#include <utility>

#include "base/json.hpp"

namespace zelo::shell {
namespace {

std::string_view json_kind_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "a number";
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::binary:
            return "binary data";
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::discarded:
            break;
    }
    return "an object";
}

}  // namespace

CommandReply::CommandReply(std::string command, Sink sink)
    : m_command(std::move(command)), m_sink(std::move(sink)) {}

CommandReply::CommandReply(CommandReply&& other) noexcept
    : m_command(std::move(other.m_command)), m_sink(std::exchange(other.m_sink, nullptr)) {}

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
    if (this != &other) {
        if (m_sink) {
            send(ReplyKind::Reject, "Command " + m_command + " produced no reply");
        }
        m_command = std::move(other.m_command);
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

CommandReply::~CommandReply() {
    if (m_sink) {
        send(ReplyKind::Reject, "Command " + m_command + " produced no reply");
    }
}

void CommandReply::resolve(nlohmann::json value) {
    send(ReplyKind::Resolve, std::move(value));
}

void CommandReply::reject(nlohmann::json value) {
    send(ReplyKind::Reject, std::move(value));
}

void CommandReply::send(ReplyKind kind, nlohmann::json value) {
    if (!m_sink) {
        return;
    }
    auto sink = std::exchange(m_sink, nullptr);
    sink(kind, std::move(value));
}

Expected<std::string, std::string> required_string_arg(const CommandCall& call, std::string_view key) {
    auto fault = [&](std::string_view why) {
        return make_unexpected("invalid args `" + std::string(key) + "` for command `" + call.name +
                               "`: " + std::string(why));
    };
    // Arguments that are not an object name no key at all.
    const auto* value = json_object_member(call.args, key);
    if (value == nullptr) {
        return fault("required key is missing");
    }
    if (!value->is_string()) {
        return fault("expected a string, found " + std::string(json_kind_text(*value)));
    }
    return value->get<std::string>();
}

}  // namespace zelo::shell
