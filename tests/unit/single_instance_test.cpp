// The single-instance guard: one claim wins, later claims hand over (also when they all come at once, or to
// an instance that is frozen or ending), stale state, unsafe and unusable folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/unique_fd.hpp"
#include "shell/gtk/single_instance.hpp"
#include "support/temp_folder.hpp"

namespace zelo::gtk {

// Found by GoogleTest (argument-dependent lookup) for readable failures.
std::ostream& operator<<(std::ostream& out, Delivery delivery) {
    switch (delivery) {
        case Delivery::Answered:
            return out << "answered";
        case Delivery::Unanswered:
            return out << "unanswered";
        case Delivery::NotDelivered:
            return out << "not delivered";
    }
    return out;
}

namespace {

namespace fs = std::filesystem;

class SingleInstance : public testing::Test {
  protected:
    void SetUp() override {
        m_folder = m_temp.path().string();
        m_saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        m_saved_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
        ::setenv("TMPDIR", m_folder.c_str(), 1);
    }
    void TearDown() override {
        restore("XDG_RUNTIME_DIR", m_saved_runtime);
        restore("TMPDIR", m_saved_tmp);
    }
    static void restore(const char* name, const std::string& value) {
        if (value.empty()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value.c_str(), 1);
        }
    }

    // The handovers a guard's accepting thread passed on, in order, for the test's thread to wait for.
    struct Received {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Handover> handovers;

        std::function<void(Handover)> collector() {
            return [this](Handover handover) {
                std::lock_guard hold(lock);
                handovers.push_back(std::move(handover));
                changed.notify_all();
            };
        }
        // True once COUNT have come; waits at most 10 s.
        bool wait_for(std::size_t count) {
            std::unique_lock wait(lock);
            return changed.wait_for(wait, std::chrono::seconds(10),
                                    [&] { return handovers.size() >= count; });
        }
        std::size_t size() {
            std::lock_guard hold(lock);
            return handovers.size();
        }
    };

    static Handover handover_of(const std::string& link) { return Handover{{"/bin/zelo", link}, "/", ""}; }

    // A killed instance leaves its lock file and a socket nobody listens on.
    void leave_what_a_killed_instance_leaves() {
        std::ofstream(m_folder + "/app.test-sim.lock") << "";
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = m_folder + "/app.test-sic.sock";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }

    test::TempFolder m_temp;
    std::string m_folder;
    std::string m_saved_runtime;
    std::string m_saved_tmp;
};

TEST_F(SingleInstance, FirstClaimWinsAndLaterClaimsHandOver) {
    auto first = claim_single_instance("app.test", Handover{{"/bin/zelo"}, "/", ""});
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*first));
    auto& guard = std::get<std::unique_ptr<SingleInstanceGuard>>(*first);
    EXPECT_EQ(guard->socket_path(), m_folder + "/app.test-sic.sock");

    Received received;
    guard->start_accepting(received.collector());

    Handover sent{{"/bin/zelo", "zeloai://open?x=\xff", ""}, "/home/someone", "startup-token_TIME123"};
    auto second = claim_single_instance("app.test", sent);
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*second));
    EXPECT_EQ(std::get<AnotherInstanceRuns>(*second).delivery, Delivery::Answered);

    ASSERT_TRUE(received.wait_for(1));
    std::lock_guard hold(received.lock);
    // Invalid UTF-8 cannot cross as JSON text and arrives replaced; everything else arrives as sent.
    EXPECT_EQ(received.handovers[0].args,
              (std::vector<std::string>{"/bin/zelo", "zeloai://open?x=\xef\xbf\xbd", ""}));
    EXPECT_EQ(received.handovers[0].working_folder, "/home/someone");
    EXPECT_EQ(received.handovers[0].activation_token, "startup-token_TIME123");

    // Another identifier is another program.
    auto other = claim_single_instance("app.other", sent);
    ASSERT_TRUE(other);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*other));
}

TEST_F(SingleInstance, ALaterStartThatCannotReachTheFirstStillEnds) {
    // The lock is held but nobody listens: the later start gives up after a short while.
    auto first = claim_single_instance("app.test", Handover{});
    ASSERT_TRUE(first);
    fs::remove(m_folder + "/app.test-sic.sock");
    auto second = claim_single_instance("app.test", Handover{{"/bin/zelo"}, "/", ""});
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*second));
    EXPECT_EQ(std::get<AnotherInstanceRuns>(*second).delivery, Delivery::NotDelivered);
}

// A frozen instance (stopped, or too busy to accept) still has its socket: the later start's connection and
// message wait in it. The later start ends within its bound saying so, and the instance finds the handover
// once it runs again.
TEST_F(SingleInstance, AFrozenInstanceFindsTheHandoverWhenItRunsAgain) {
    auto first = claim_single_instance("app.test", Handover{});
    ASSERT_TRUE(first);
    auto& guard = std::get<std::unique_ptr<SingleInstanceGuard>>(*first);

    auto second = claim_single_instance("app.test", handover_of("zeloai://while-frozen"));
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*second));
    EXPECT_EQ(std::get<AnotherInstanceRuns>(*second).delivery, Delivery::Unanswered);

    Received received;
    guard->start_accepting(received.collector());
    ASSERT_TRUE(received.wait_for(1)) << "the queued handover was lost";
    std::lock_guard hold(received.lock);
    EXPECT_EQ(received.handovers[0].args, handover_of("zeloai://while-frozen").args);
}

// The holder ends while a later start's connection waits in its queue (the holder quits as the start knocks):
// the connection is closed unanswered, and the start, rather than giving up with nobody running, takes over.
TEST_F(SingleInstance, AStartQueuedAtAnEndingHolderTakesOver) {
    // The ending holder, made by hand so that the test sees the queued connection.
    const std::string socket_path = m_folder + "/app.test-sic.sock";
    UniqueFd lock(::open((m_folder + "/app.test-sim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    std::optional<Expected<ClaimOutcome, std::string>> claimed;
    std::thread later([&] { claimed = claim_single_instance("app.test", handover_of("zeloai://late")); });
    pollfd queued{listener.get(), POLLIN, 0};
    const bool knocked = ::poll(&queued, 1, 10000) == 1;
    // The holder's way out: socket gone, listener closed with the connection unaccepted, lock dropped.
    ::unlink(socket_path.c_str());
    ::close(listener.release());
    ::close(lock.release());
    later.join();
    ASSERT_TRUE(knocked) << "the later start never connected";
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(**claimed))
        << "the later start gave up although nobody runs any more";
}

// Many starts at the same moment, from a clean folder, over the state a killed instance left, and while the
// previous holder is ending: exactly one becomes the instance and every other start's handover reaches a
// running instance (the new one, or the ending one if it still took it).
TEST_F(SingleInstance, StartsAtTheSameMomentMakeOneInstanceAndAllHandOver) {
    enum class Before { Nothing, KilledInstance, EndingHolder };
    struct Round {
        const char* name;
        Before before;
    };
    constexpr int kStarts = 8;
    const Round rounds[] = {{"clean folder", Before::Nothing},
                            {"state of a killed instance", Before::KilledInstance},
                            {"holder ending", Before::EndingHolder}};
    for (int repeat = 0; repeat < 5; ++repeat) {
        for (const auto& round : rounds) {
            SCOPED_TRACE(testing::Message() << round.name << ", repeat " << repeat);
            fs::remove(m_folder + "/app.test-sim.lock");
            fs::remove(m_folder + "/app.test-sic.sock");
            std::unique_ptr<SingleInstanceGuard> ending;
            Received received_by_ending;
            if (round.before == Before::KilledInstance) {
                ASSERT_NO_FATAL_FAILURE(leave_what_a_killed_instance_leaves());
            } else if (round.before == Before::EndingHolder) {
                auto holder = claim_single_instance("app.test", Handover{});
                ASSERT_TRUE(holder);
                ending = std::move(std::get<std::unique_ptr<SingleInstanceGuard>>(*holder));
                ending->start_accepting(received_by_ending.collector());
            }

            // The one that becomes the instance accepts at once, as the program does.
            Received received;
            std::barrier start_line(kStarts + 1);
            std::vector<std::optional<Expected<ClaimOutcome, std::string>>> outcomes(kStarts);
            std::vector<std::thread> starts;
            for (int i = 0; i < kStarts; ++i) {
                starts.emplace_back([&, i] {
                    start_line.arrive_and_wait();
                    auto outcome =
                        claim_single_instance("app.test", handover_of("zeloai://" + std::to_string(i)));
                    if (outcome) {
                        if (auto* guard = std::get_if<std::unique_ptr<SingleInstanceGuard>>(&*outcome)) {
                            (*guard)->start_accepting(received.collector());
                        }
                    }
                    outcomes[i] = std::move(outcome);
                });
            }
            start_line.arrive_and_wait();
            ending.reset();
            for (auto& start : starts) {
                start.join();
            }

            SingleInstanceGuard* survivor = nullptr;
            int handed_over = 0;
            for (int i = 0; i < kStarts; ++i) {
                ASSERT_TRUE(outcomes[i].has_value() && *outcomes[i]) << "start " << i << " found no folder";
                auto& outcome = **outcomes[i];
                if (auto* guard = std::get_if<std::unique_ptr<SingleInstanceGuard>>(&outcome)) {
                    EXPECT_EQ(survivor, nullptr) << "start " << i << " became a second instance";
                    survivor = guard->get();
                } else {
                    EXPECT_EQ(std::get<AnotherInstanceRuns>(outcome).delivery, Delivery::Answered)
                        << "start " << i << " did not hand over";
                    ++handed_over;
                }
            }
            // Starts the ending holder still answered were handed over to an instance running then; only if
            // it answered them all is no new instance needed.
            const bool all_to_ending = received_by_ending.size() == static_cast<std::size_t>(kStarts);
            if (!all_to_ending) {
                ASSERT_NE(survivor, nullptr) << "no start became the instance";
            }
            EXPECT_TRUE(received.wait_for(static_cast<std::size_t>(kStarts - (all_to_ending ? 0 : 1)) -
                                          received_by_ending.size()))
                << "the survivor got " << received.size() << ", the ending holder "
                << received_by_ending.size() << " of " << kStarts - 1;
            EXPECT_EQ(handed_over, all_to_ending ? kStarts : kStarts - 1);
        }
    }
}

TEST_F(SingleInstance, AStartWhileTheHolderIsEndingTakesOver) {
    // The holder has removed its socket on its way out but still holds the lock for a moment.
    auto first = claim_single_instance("app.test", Handover{});
    ASSERT_TRUE(first);
    auto& guard = std::get<std::unique_ptr<SingleInstanceGuard>>(*first);
    guard->release();
    std::thread ending([&guard] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        guard.reset();
    });
    auto next = claim_single_instance("app.test", Handover{{"/bin/zelo"}, "/", ""});
    ending.join();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*next))
        << "the start gave up instead of becoming the running instance";
}

TEST_F(SingleInstance, StateLeftByADeadInstanceDoesNotBlock) {
    ASSERT_NO_FATAL_FAILURE(leave_what_a_killed_instance_leaves());

    auto claimed = claim_single_instance("app.test", Handover{});
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*claimed));
}

TEST_F(SingleInstance, ARuntimeFolderOthersCanEnterIsNotUsed) {
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    auto folder = single_instance_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, m_folder + "/zelo-" + std::to_string(::getuid()));
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A fallback folder that is not private is refused outright.
    ASSERT_EQ(::chmod(folder->c_str(), 0755), 0);
    EXPECT_FALSE(single_instance_folder());
}

// A runtime folder that cannot hold the guard sends every start to the private folder under the temporary
// folder, where they meet: one instance, the others hand over. (Tests run as root, whom permission bits do
// not stop: an immutable folder is one nothing can be made in.)
TEST_F(SingleInstance, StartsWithAnUnusableRuntimeFolderMeetInTheTemporaryFolder) {
    enum class Broken { RegularFile, OtherUsersFolder, Immutable, TooDeepForASocket };
    const std::pair<const char*, Broken> cases[] = {
        {"a regular file", Broken::RegularFile},
        {"another user's folder", Broken::OtherUsersFolder},
        {"an immutable folder", Broken::Immutable},
        {"too deep for a socket address", Broken::TooDeepForASocket}};
    const std::string fallback = m_folder + "/zelo-" + std::to_string(::getuid());
    for (const auto& [name, broken] : cases) {
        SCOPED_TRACE(name);
        std::string runtime = m_folder + "/runtime-" + std::to_string(static_cast<int>(broken));
        if (broken == Broken::RegularFile) {
            std::ofstream(runtime) << "";
        } else {
            if (broken == Broken::TooDeepForASocket) {
                runtime += "/" + std::string(100, 'd');
            }
            fs::create_directories(runtime);
            fs::permissions(runtime, fs::perms::owner_all);
            if (broken == Broken::OtherUsersFolder) {
                ASSERT_EQ(::chown(runtime.c_str(), ::getuid() + 1, ::getgid()), 0);
            }
            if (broken == Broken::Immutable && !test::set_folder_immutable(runtime, true)) {
                ADD_FAILURE() << "cannot make " << runtime << " immutable here";
                continue;
            }
        }
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

        auto first = claim_single_instance("app.test", Handover{});
        if (!first) {
            ADD_FAILURE() << "no folder for the first start: " << first.error();
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*first));
        auto& guard = std::get<std::unique_ptr<SingleInstanceGuard>>(*first);
        EXPECT_EQ(guard->socket_path(), fallback + "/app.test-sic.sock");
        Received received;
        guard->start_accepting(received.collector());

        auto second = claim_single_instance("app.test", handover_of("zeloai://second"));
        ASSERT_TRUE(second) << second.error();
        ASSERT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*second)) << "a second instance";
        EXPECT_EQ(std::get<AnotherInstanceRuns>(*second).delivery, Delivery::Answered);
        EXPECT_TRUE(received.wait_for(1));
    }
}

TEST_F(SingleInstance, WithNoUsableFolderTheClaimFailsNamingEachFolder) {
    const std::string runtime = m_folder + "/runtime-file";
    const std::string tmp = m_folder + "/tmp-file";
    std::ofstream(runtime) << "";
    std::ofstream(tmp) << "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto claimed = claim_single_instance("app.test", Handover{});
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), runtime + " is not a private folder of this user; " + tmp + "/zelo-" +
                                   std::to_string(::getuid()) + ": Not a directory");
}

}  // namespace
}  // namespace zelo::gtk
