// The single-instance guard: one claim wins, later claims hand over, stale state and unsafe folders.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/gtk/single_instance.hpp"

namespace zelo::gtk {
namespace {

namespace fs = std::filesystem;

class SingleInstance : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zelo-si-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        m_saved_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
        ::setenv("TMPDIR", m_folder.c_str(), 1);
    }
    void TearDown() override {
        restore("XDG_RUNTIME_DIR", m_saved_runtime);
        restore("TMPDIR", m_saved_tmp);
        fs::remove_all(m_folder);
    }
    static void restore(const char* name, const std::string& value) {
        if (value.empty()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value.c_str(), 1);
        }
    }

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

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Handover> received;
    guard->start_accepting([&](Handover handover) {
        std::lock_guard hold(lock);
        received.push_back(std::move(handover));
        changed.notify_all();
    });

    Handover sent{{"/bin/zelo", "zeloai://open?x=\xff", ""}, "/home/someone", "startup-token_TIME123"};
    auto second = claim_single_instance("app.test", sent);
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*second));
    EXPECT_TRUE(std::get<AnotherInstanceRuns>(*second).handed_over);

    std::unique_lock wait(lock);
    ASSERT_TRUE(changed.wait_for(wait, std::chrono::seconds(5), [&] { return !received.empty(); }));
    // Invalid UTF-8 cannot cross as JSON text and arrives replaced; everything else arrives as sent.
    EXPECT_EQ(received[0].args, (std::vector<std::string>{"/bin/zelo", "zeloai://open?x=\xef\xbf\xbd", ""}));
    EXPECT_EQ(received[0].working_folder, "/home/someone");
    EXPECT_EQ(received[0].activation_token, "startup-token_TIME123");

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
    EXPECT_FALSE(std::get<AnotherInstanceRuns>(*second).handed_over);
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
    // A killed instance leaves its lock file and a socket nobody listens on.
    std::ofstream(m_folder + "/app.test-sim.lock") << "";
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = m_folder + "/app.test-sic.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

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

}  // namespace
}  // namespace zelo::gtk
