#include "shell/command.hpp"

#include <utility>

namespace zelo::shell {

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

}  // namespace zelo::shell
