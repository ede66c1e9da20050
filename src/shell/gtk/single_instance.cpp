#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/diag.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"

namespace zelo::gtk {

namespace {

using namespace std::chrono_literals;

// A later start gives the first this long to appear on the socket (it may still be starting up).
constexpr auto kConnectPatience = 3s;
constexpr auto kAnswerPatience = 3s;
constexpr std::size_t kMaxHandoverBytes = 1 << 20;

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

using Fd = UniqueFd;

// A folder only this user can enter: anything else (a symlink, another owner, group or world access) is
// refused, since the socket in it accepts arguments for the program.
Expected<void, std::string> check_private_folder(const std::string& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return make_unexpected(errno_text(folder.c_str()));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return make_unexpected(folder + " is not a private folder of this user");
    }
    return {};
}

bool wait_fd(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r > 0;
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::string encode_handover(const Handover& handover) {
    nlohmann::json args = nlohmann::json::array();
    for (const auto& arg : handover.args) {
        args.push_back(arg);
    }
    return write_json(nlohmann::json{
        {"args", args}, {"cwd", handover.working_folder}, {"token", handover.activation_token}});
}

std::optional<Handover> decode_handover(std::string_view text) {
    auto json = read_json(text, DuplicateKeys::Reject);
    if (!json || !json->is_object()) {
        return std::nullopt;
    }
    const auto* args = json_object_member(*json, "args");
    auto cwd = json_string(*json, "cwd");
    if (args == nullptr || !args->is_array() || !cwd) {
        return std::nullopt;
    }
    Handover handover;
    handover.working_folder = std::string(*cwd);
    if (auto token = json_string(*json, "token")) {
        handover.activation_token = std::string(*token);
    }
    for (const auto& arg : *args) {
        if (!arg.is_string()) {
            return std::nullopt;
        }
        handover.args.push_back(arg.get<std::string>());
    }
    return handover;
}

enum class Reach { Delivered, Unanswered, NobodyListens, Failed };

// One attempt to give the handover to the running instance and have it acknowledged. Every step has a time
// limit: a frozen instance with a full queue must not freeze the later start too.
Reach hand_over(const std::string& path, const Handover& handover) {
    auto address = socket_address(path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return Reach::Failed;
    }
    timeval limit{
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kAnswerPatience).count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return errno == ECONNREFUSED || errno == ENOENT ? Reach::NobodyListens : Reach::Failed;
    }
    if (!write_all(fd.get(), encode_handover(handover))) {
        // Reset by the instance's end, like an unanswered close below; else it stopped reading (timed out).
        return errno == EPIPE || errno == ECONNRESET ? Reach::NobodyListens : Reach::Failed;
    }
    ::shutdown(fd.get(), SHUT_WR);
    if (!wait_fd(fd.get(), POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerPatience))) {
        // Connected and written: the message stays queued in the socket until the instance reads it.
        return Reach::Unanswered;
    }
    char ack = 0;
    ssize_t n = 0;
    do {
        n = ::recv(fd.get(), &ack, 1, 0);
    } while (n < 0 && errno == EINTR);
    // Closed without an answer: the instance is ending (its listener went away with the connection queued),
    // so its lock is about to be free; the caller knocks again.
    return n == 1 ? Reach::Delivered : Reach::NobodyListens;
}

std::optional<std::string> read_handover(int fd) {
    std::string data;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + kAnswerPatience;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_fd(fd, POLLIN, left)) {
            return std::nullopt;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > kMaxHandoverBytes) {
            return std::nullopt;
        }
    }
}

bool peer_is_this_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == ::getuid();
}

}  // namespace

class SingleInstanceClaim {
  public:
    static std::unique_ptr<SingleInstanceGuard> guard(int lock_fd, int listen_fd, std::string socket_path) {
        return std::unique_ptr<SingleInstanceGuard>(
            new SingleInstanceGuard(lock_fd, listen_fd, std::move(socket_path)));
    }
};

namespace {

// The private folder under the temporary folder, made if missing.
Expected<std::string, std::string> temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/zelo-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_unexpected(errno_text(folder.c_str()));
    }
    if (auto ok = check_private_folder(folder); !ok) {
        return make_unexpected(ok.error());
    }
    return folder;
}

const char* runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && runtime[0] == '/' ? runtime : nullptr;
}

// Claims in FOLDER. An error means this folder cannot hold the guard; nothing of it is kept.
Expected<ClaimOutcome, std::string> claim_in(const std::string& folder, const std::string& identifier,
                                             const Handover& handover) {
    std::string lock_path = folder + "/" + identifier + "-sim.lock";
    std::string socket_path = folder + "/" + identifier + "-sic.sock";
    if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return make_unexpected("socket path too long: " + socket_path);
    }

    // The lock is held by an open file description: the kernel drops it when the process dies however it
    // dies, so a killed instance never blocks the next start. O_CLOEXEC keeps child processes from inheriting
    // it.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        return make_unexpected(errno_text(lock_path.c_str()));
    }
    // While the lock is taken, knock; nobody answering means the holder is starting (its socket is not there
    // yet) or ending (its socket is gone already), so try the lock again until one of the two works out.
    auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return make_unexpected(errno_text(lock_path.c_str()));
        }
        switch (hand_over(socket_path, handover)) {
            case Reach::Delivered:
                return ClaimOutcome(AnotherInstanceRuns{Delivery::Answered});
            case Reach::Unanswered:
                return ClaimOutcome(AnotherInstanceRuns{Delivery::Unanswered});
            case Reach::Failed:
                return ClaimOutcome(AnotherInstanceRuns{Delivery::NotDelivered});
            case Reach::NobodyListens:
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ClaimOutcome(AnotherInstanceRuns{Delivery::NotDelivered});
        }
        std::this_thread::sleep_for(50ms);
    }

    // First instance. A socket file left by a killed instance is stale: nobody else can hold the lock.
    ::unlink(socket_path.c_str());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        return make_unexpected(errno_text("socket"));
    }
    auto address = socket_address(socket_path);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        return make_unexpected(errno_text(socket_path.c_str()));
    }
    return ClaimOutcome(SingleInstanceClaim::guard(lock.release(), listener.release(), socket_path));
}

}  // namespace

Expected<std::string, std::string> single_instance_folder() {
    if (const char* runtime = runtime_folder(); runtime != nullptr && check_private_folder(runtime)) {
        return std::string(runtime);
    }
    return temporary_folder();
}

Expected<ClaimOutcome, std::string> claim_single_instance(const std::string& identifier,
                                                          const Handover& handover) {
    // Running without the guard would make a second full instance (tray, settings and session writers), so
    // a runtime folder that cannot hold it hands over to the temporary one rather than to nothing.
    std::string failures;
    auto note = [&failures](const std::string& failure) {
        failures += (failures.empty() ? "" : "; ") + failure;
    };
    if (const char* runtime = runtime_folder()) {
        auto usable = check_private_folder(runtime);
        auto claimed = usable ? claim_in(runtime, identifier, handover)
                              : Expected<ClaimOutcome, std::string>(make_unexpected(usable.error()));
        if (claimed) {
            return claimed;
        }
        note(claimed.error());
    }
    auto folder = temporary_folder();
    auto claimed = folder ? claim_in(*folder, identifier, handover)
                          : Expected<ClaimOutcome, std::string>(make_unexpected(folder.error()));
    if (!claimed) {
        note(claimed.error());
        return make_unexpected(failures);
    }
    return claimed;
}

void SingleInstanceGuard::start_accepting(std::function<void(Handover)> on_handover) {
    // The thread owns a duplicate of the listener, so that closing the guard's descriptor never leaves it
    // waiting on a number the process has reused.
    int listener = ::fcntl(m_listen_fd, F_DUPFD_CLOEXEC, 0);
    if (listener < 0) {
        diag_line(errno_text("single-instance listener"));
        return;
    }
    std::thread([listener, on_handover = std::move(on_handover)] {
        Fd own(listener);
        for (;;) {
            int raw = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (raw < 0) {
                if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) {
                    return;  // the guard shut the listener down
                }
                if (errno != EINTR && errno != ECONNABORTED) {
                    diag_line(errno_text("accepting a later start"));
                    std::this_thread::sleep_for(100ms);  // e.g. out of descriptors for a moment
                }
                continue;
            }
            Fd connection(raw);
            if (!peer_is_this_user(connection.get())) {
                continue;
            }
            auto text = read_handover(connection.get());
            auto handover = text ? decode_handover(*text) : std::nullopt;
            if (!handover) {
                diag_line("ignored an unreadable message from another start");
                continue;
            }
            on_handover(std::move(*handover));
            write_all(connection.get(), "k");
        }
    }).detach();
}

void SingleInstanceGuard::release() {
    if (!m_socket_path.empty()) {
        ::unlink(m_socket_path.c_str());
        m_socket_path.clear();
    }
}

SingleInstanceGuard::~SingleInstanceGuard() {
    release();
    if (m_listen_fd >= 0) {
        ::shutdown(m_listen_fd, SHUT_RDWR);  // wakes the accepting thread, which then ends
        ::close(m_listen_fd);
    }
    if (m_lock_fd >= 0) {
        ::close(m_lock_fd);
    }
}

}  // namespace zelo::gtk
