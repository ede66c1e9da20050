// Moving a finished file over another in one folder, as an update replaces the program's executable: the
// target is the old file or the new one, a running program keeps running, and a refusal leaves both files as
// they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file_replace.hpp"
#include "support/temp_folder.hpp"

namespace zelo {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;
using test::write_file_bytes;

// 0700 | 0040 | 0010 is 0750, the mode the first test expects.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// The package starts at 0600, so ending at 0750 shows the mode comes from the argument, not from
// the package; afterwards the package name no longer exists.
TEST(MoveFileOver, TheNewFileTakesTheNameWithTheModeAskedFor) {
    test::TempFolder folder;
    const auto program = folder.path() / "zelo";
    const auto package = folder.path() / ".zelo.0123456789ab";
    write_file_bytes(program, "old program");
    write_file_bytes(package, "new program");
    ::chmod(package.c_str(), 0600);

    ASSERT_TRUE(move_file_over(package, program, kExecutable));
    EXPECT_EQ(file_bytes(program), "new program");
    EXPECT_EQ(mode_of(program), 0750u);
    EXPECT_FALSE(fs::exists(package));
}

TEST(MoveFileOver, ARunningProgramGoesOnWhileItsFileIsReplaced) {
    test::TempFolder folder;
    const auto program = folder.path() / "sleeper";
    // A copy in the temp folder gives the running image a file the test can replace; the child
    // execs it to sleep 30 seconds.
    fs::copy_file("/bin/sleep", program);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "30", nullptr);
        ::_exit(127);
    }
    // Until the child runs the copy (its /proc entry names it), the file is not yet in use.
    const auto exe_link = "/proc/" + std::to_string(child) + "/exe";
    // Polls at most 1000 times 10 ms, the 10 s named in the failure message.
    for (int i = 0; i < 1000 && fs::read_symlink(exe_link) != program; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is killed and reaped before failing, so it never outlives the test.
    if (const auto running = fs::read_symlink(exe_link); running != program) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "after 10 s the child runs " << running << ", not the copy";
    }

    const auto package = folder.path() / ".sleeper.new";
    write_file_bytes(package, "#!/bin/sh\nexit 0\n");
    const auto moved = move_file_over(package, program, kExecutable);
    EXPECT_TRUE(moved) << moved.error();

    EXPECT_EQ(file_bytes(program), "#!/bin/sh\nexit 0\n");
    // WNOHANG returns 0 while the child has not ended, so the old program kept running after its
    // name was taken.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the running copy ended";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(MoveFileOver, RefusalsLeaveBothFilesAsTheyWere) {
    struct Case {
        const char* name;
        const char* package_name;  // in the target's folder unless it names a subfolder
        enum class Kind { File, Link, Missing } kind;
        const char* error_part;
    };
    // The package in a subfolder, a link to another file, and no package at all; each must be
    // refused with the named text in its error.
    const Case cases[] = {
        {"another folder", "sub/.zelo.new", Case::Kind::File, "is not in the folder of"},
        {"a link in the package's place", ".zelo.link", Case::Kind::Link, "could not open"},
        {"no package", ".zelo.missing", Case::Kind::Missing, "could not open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        const auto program = folder.path() / "zelo";
        const auto elsewhere = folder.path() / "elsewhere";
        write_file_bytes(program, "old program");
        write_file_bytes(elsewhere, "not a package");
        ::chmod(elsewhere.c_str(), 0600);
        const auto package = folder.path() / c.package_name;
        if (c.kind == Case::Kind::File) {
            write_file_bytes(package, "new program");
        } else if (c.kind == Case::Kind::Link) {
            fs::create_symlink(elsewhere, package);
        }

        const auto moved = move_file_over(package, program, kExecutable);
        ASSERT_FALSE(moved);
        EXPECT_NE(moved.error().find(c.error_part), std::string::npos) << moved.error();
        EXPECT_EQ(file_bytes(program), "old program");
        EXPECT_EQ(mode_of(elsewhere), 0600u) << "a link's target had its mode changed";
        // symlink_status sees the link itself, so the package name still exists afterwards in
        // every case but the missing one.
        EXPECT_EQ(fs::exists(fs::symlink_status(package)), c.kind != Case::Kind::Missing);
    }
}

}  // namespace
}  // namespace zelo
