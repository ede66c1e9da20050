// A throw-away HOME and XDG folder set for one test, so the program under test never sees the user's files.
// Used from the test's thread; owned by the test that creates it (the folder goes with the object).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelo::test {

// A fresh temporary folder holding home/, config/, data/, cache/ and runtime/ (all mode 0700, as the XDG
// base directory rules require of the runtime folder), removed with everything in it by the destructor.
// The constructor throws std::runtime_error when the folder cannot be made: GoogleTest then fails the test
// with that text, since a test without its home cannot run.
class TestHome {
  public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path config() const { return m_root / "config"; }
    std::filesystem::path data() const { return m_root / "data"; }
    std::filesystem::path cache() const { return m_root / "cache"; }
    std::filesystem::path runtime() const { return m_root / "runtime"; }

    // This process's environment with HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
    // XDG_RUNTIME_DIR pointing into this folder; everything else (DISPLAY, the session bus) kept.
    std::vector<std::string> environment() const;

  private:
    std::filesystem::path m_root;
};

}  // namespace zelo::test
