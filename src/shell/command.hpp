// Page commands as the shell hands them to the program: the call, where it came from, and its one reply.
// A CommandCall is made on the main thread; it may be moved to any thread and answered there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace zelo::shell {

class Shell;

// Facts about the calling page that the shell established itself; the page cannot choose them.
struct CallOrigin {
    std::string window_label;
    std::string page_url;
    bool local_content = false;  // the page is served from the program's own asset origin
};

enum class ReplyKind { Resolve, Reject };

// The one answer to a page call. Move-only; the first answer wins and later ones are ignored. A reply that is
// destroyed unanswered rejects the call, so that no page promise waits forever.
class CommandReply {
  public:
    using Sink = std::function<void(ReplyKind kind, nlohmann::json value)>;

    CommandReply() = default;
    CommandReply(std::string command, Sink sink);
    CommandReply(CommandReply&& other) noexcept;
    CommandReply& operator=(CommandReply&&) noexcept;
    CommandReply(const CommandReply&) = delete;
    CommandReply& operator=(const CommandReply&) = delete;
    ~CommandReply();

    void resolve(nlohmann::json value);
    // The page's promise rejects with this value; the program always passes a JSON string with the error
    // text.
    void reject(nlohmann::json value);
    bool answered() const { return !m_sink; }

  private:
    void send(ReplyKind kind, nlohmann::json value);

    std::string m_command;
    Sink m_sink;
};

struct CommandCall {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    CallOrigin origin;
    CommandReply reply;
};

// The argument `key` of the call when it is a JSON string. Otherwise the text the call is rejected with:
// "invalid args `{key}` for command `{name}`: required key is missing", or "...: expected a string, found a
// number" (null, a boolean, a number, an array, an object).
Expected<std::string, std::string> required_string_arg(const CommandCall& call, std::string_view key);

// The program's command handler. Returns true when it took the call (answered it or moved it into a task),
// false when the name is not one of its commands; the shell then rejects the call itself.
// Called on the main thread.
using CommandHandler = std::function<bool(Shell& shell, CommandCall& call)>;

}  // namespace zelo::shell
