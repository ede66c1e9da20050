// The real program under the test session's X server: its sign-in window, a second start, closing, killing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/child_process.hpp"
#include "support/test_home.hpp"
#include "support/x11_probe.hpp"

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

// Colours of the sign-in page: the gold "Sign in" button and the page's background at the top.
struct Rgb {
    std::uint8_t r, g, b;
};
constexpr Rgb kGold{0xd9, 0xa3, 0x3a};
constexpr Rgb kCreamLight{0xfa, 0xf6, 0xee};
constexpr Rgb kCreamDark{0x1e, 0x1b, 0x16};

class Program : public testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs a display (run the GUI tests through tests/gui/session.sh)";
        }
        auto probe = X11Probe::open();
        ASSERT_TRUE(probe) << probe.error().message;
        m_probe.emplace(std::move(*probe));
        m_environment = m_home.environment();
    }

    ChildProcess start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), ZELO_BINARY);
        auto child = ChildProcess::start(args, m_environment);
        if (!child) {
            ADD_FAILURE() << child.error().message;
            std::abort();
        }
        return std::move(*child);
    }

    // The shown windows titled "Zelo" that belong to this test's program; other tests' programs share the
    // display.
    std::vector<WindowId> main_windows(const ChildProcess& program) {
        std::vector<WindowId> shown;
        for (auto window : m_probe->find_windows_by_name("Zelo", WindowFilter::of_process(program.pid()))) {
            auto geometry = m_probe->geometry(window);
            if (geometry && geometry->width > 10 && m_probe->is_mapped(window)) {
                shown.push_back(window);
            }
        }
        return shown;
    }

    WindowId wait_for_main_window(const ChildProcess& program) {
        auto window = m_probe->wait_for_window("Zelo", 40s, WindowFilter::of_process(program.pid()));
        m_probe->take_errors();
        if (!window) {
            ADD_FAILURE() << "no main window titled Zelo was shown; stderr:\n" << program.stderr_text();
            return 0;
        }
        return *window;
    }

    // Polls screenshots until the page has painted (gold button, page background) or time runs out.
    std::optional<Image> wait_for_painted(WindowId window, Rgb background) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        std::optional<Image> last;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto shot = m_probe->capture(window)) {
                last = std::move(*shot);
                if (count_pixels_near(*last, kGold.r, kGold.g, kGold.b, 6) > 5000 &&
                    count_pixels_near(*last, background.r, background.g, background.b, 6) > 20000) {
                    return last;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        if (last) {
            keep(*last, "not-painted.png");
        }
        return std::nullopt;
    }

    void keep(const Image& image, const std::string& name) {
        if (auto folder = artifacts_folder()) {
            EXPECT_TRUE(save_png(image, *folder / name));
        }
    }

    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    TestHome m_home;
    Environment m_environment;
    std::optional<X11Probe> m_probe;
};

TEST_F(Program, ShowsTheSignInPageInTheMainWindow) {
    auto program = start();
    auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u);
    auto geometry = m_probe->geometry(window);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1280);
    EXPECT_EQ(geometry->height, 860);

    auto painted = wait_for_painted(window, kCreamLight);
    ASSERT_TRUE(painted) << "the sign-in page did not paint; stderr:\n" << program.stderr_text();
    keep(*painted, "sign-in-light.png");
    EXPECT_TRUE(program.is_running());
}

TEST_F(Program, ShowsTheDarkVariantWhenTheDesktopPrefersDark) {
    set_environment_variable(m_environment, "GTK_THEME", "Adwaita:dark");
    auto program = start();
    auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u);
    auto painted = wait_for_painted(window, kCreamDark);
    ASSERT_TRUE(painted) << "the dark sign-in page did not paint; stderr:\n" << program.stderr_text();
    keep(*painted, "sign-in-dark.png");
}

TEST_F(Program, ClosingHidesAndASecondStartBringsTheWindowBack) {
    auto first = start();
    auto window = wait_for_main_window(first);
    ASSERT_NE(window, 0u);

    ASSERT_TRUE(m_probe->send_close_request(window));
    ASSERT_TRUE(wait_until([&] { return !m_probe->is_viewable(window); }))
        << "closing did not hide the window";
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(first.is_running()) << "closing the main window ended the program";

    // Without arguments, with one link, and with two arguments: each later start hands over and ends with 0,
    // and the first instance shows, restores and focuses the same window.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, std::vector<std::string>{"zeloai://open"},
          std::vector<std::string>{"zeloai://a", "zeloai://b"}}) {
        SCOPED_TRACE(args.size());
        auto later = start(args);
        EXPECT_EQ(later.wait_for_exit(15s), 0) << later.stderr_text();
        EXPECT_EQ(later.stderr_text(), "") << "a later start has nothing to say";
        EXPECT_TRUE(wait_until([&] { return m_probe->is_viewable(window); }))
            << "the window did not come back";
        EXPECT_TRUE(wait_until([&] { return m_probe->focused_window() == window; }))
            << "the window has no focus";
        ASSERT_TRUE(m_probe->send_close_request(window));
        ASSERT_TRUE(wait_until([&] { return !m_probe->is_viewable(window); }));
    }
    EXPECT_EQ(m_probe->find_windows_by_name("Zelo", WindowFilter::of_process(first.pid())).size(), 1u);
    EXPECT_TRUE(first.is_running());
}

TEST_F(Program, ASecondStartRestoresAMinimizedWindow) {
    auto first = start();
    auto window = wait_for_main_window(first);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(wait_for_painted(window, kCreamLight));
    ASSERT_TRUE(m_probe->iconify(window, IconifyMode::UnmapLikeWindowManager));
    ASSERT_TRUE(wait_until([&] { return !m_probe->is_viewable(window); }));

    auto later = start();
    EXPECT_EQ(later.wait_for_exit(15s), 0);
    EXPECT_TRUE(wait_until([&] { return m_probe->is_viewable(window); }))
        << "the minimized window stayed hidden";
}

TEST_F(Program, AKilledInstanceDoesNotBlockTheNextStart) {
    auto first = start();
    ASSERT_NE(wait_for_main_window(first), 0u);
    ASSERT_TRUE(first.send_signal(SIGKILL));
    ASSERT_EQ(first.wait_for_exit(10s), 128 + SIGKILL);
    ASSERT_TRUE(wait_until([&] { return main_windows(first).empty(); }));

    auto next = start();
    auto window = wait_for_main_window(next);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(wait_for_painted(window, kCreamLight));
    EXPECT_TRUE(next.is_running()) << "the next start took itself for a second instance:\n"
                                   << next.stderr_text();
}

}  // namespace
}  // namespace zelo::test
