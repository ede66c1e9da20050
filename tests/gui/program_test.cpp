// The real program under the test session's X server: its sign-in window, a second start, closing, killing,
// the tray icon, the link schemes it registers, starts with a broken settings file or no secret store, and
// signing in against the service stand-ins on the deployment's ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "account/identity_client.hpp"
#include "account/session.hpp"
#include "devstack/dashboard_files.hpp"
#include "devstack/devstack.hpp"
#include "gui/test_budget.hpp"
#include "support/child_process.hpp"
#include "support/google_browser.hpp"
#include "support/keyring_lock.hpp"
#include "support/page_colours.hpp"
#include "support/sni_host.hpp"
#include "support/temp_folder.hpp"
#include "support/test_desktop.hpp"
#include "support/test_home.hpp"
#include "support/test_server.hpp"
#include "support/toast_watch.hpp"
#include "support/weston_session.hpp"
#include "support/x11_probe.hpp"

namespace zelo::test {
namespace {

using namespace std::chrono_literals;

// The service stand-ins where this build's deployment says the services are.
devstack::Ports stand_in_ports() {
    return devstack::Ports{ZELO_TEST_DASHBOARD_PORT, ZELO_TEST_IDENTITY_PORT, ZELO_TEST_FUNCTIONS_PORT,
                           ZELO_TEST_DATABASE_PORT,  ZELO_TEST_GOOGLE_PORT,   ZELO_TEST_UPDATE_PORT};
}

// Why the stand-ins could not start. A port in use belongs to a program outside this run: CTest runs no two
// cases that use the deployment's ports at once.
std::string stand_ins_failed(const devstack::StartError& error) {
    if (error.reason == std::strerror(EADDRINUSE)) {
        return "port " + std::to_string(error.port) +
               " is taken by another program (a tools/run.sh left running?): " + error.message();
    }
    return error.message();
}

// Colours of the sign-in page: the gold "Sign in" button and the page's background at the top.
using test::Rgb;
constexpr Rgb kGold = test::kSignInGold;
constexpr Rgb kCreamLight = test::kSignInCreamLight;
constexpr Rgb kCreamDark = test::kSignInCreamDark;
// The sign-in page's error red, the colour of its error line under the form.
constexpr Rgb kErrorRed{0xb3, 0x26, 0x1e};

class Program : public testing::Test {
  protected:
    void SetUp() override {
        (void)time_left();  // the test's budget for its waits starts here
        ZELO_REQUIRE_TEST_DESKTOP(Display);
        auto probe = X11Probe::open();
        ASSERT_TRUE(probe) << probe.error().message;
        m_probe.emplace(std::move(*probe));
        m_environment = m_home.environment();
    }
    void TearDown() override {
        if (time_left() == std::chrono::milliseconds::zero()) {
            ADD_FAILURE() << "the test's waits used up its " << kTestBudget.count()
                          << " s; the waits that failed after that were cut short";
        }
    }

    // Time for something that must not happen, where nothing the test can see comes after the moment it
    // would have happened. A lower bound only: a slower run may let it through unseen, so each use says why
    // no later event serves.
    void pause_without_a_marker(std::chrono::milliseconds lower_bound) {
        std::this_thread::sleep_for(budget(lower_bound));
    }

    // The program at BINARY (the one built, unless a test copied it elsewhere) with ARGS.
    ChildProcess start(std::vector<std::string> args = {}, const std::string& binary = ZELO_BINARY) {
        args.insert(args.begin(), binary);
        auto child = ChildProcess::start(args, m_environment);
        if (!child) {
            ADD_FAILURE() << child.error().message;
            std::abort();
        }
        return std::move(*child);
    }

    // The shown windows titled "Zelo" that belong to this test's program; other tests' programs share the
    // display. The tray icon's small window carries its tooltip as its title, "Zelo" while nothing is unread,
    // so size tells them apart.
    std::vector<WindowId> main_windows(const ChildProcess& program) {
        std::vector<WindowId> shown;
        for (auto window : m_probe->find_windows_by_name("Zelo", WindowFilter::of_process(program.pid()))) {
            auto geometry = m_probe->geometry(window);
            if (geometry && geometry->width > 100 && m_probe->is_mapped(window)) {
                shown.push_back(window);
            }
        }
        return shown;
    }

    WindowId wait_for_main_window(const ChildProcess& program) {
        std::optional<WindowId> window;
        wait_until(
            [&] {
                auto shown = main_windows(program);
                if (!shown.empty()) {
                    window = shown.front();
                }
                return window.has_value();
            },
            budget(40s));
        m_probe->take_errors();
        if (!window) {
            ADD_FAILURE() << "no main window titled Zelo was shown; the program's windows: "
                          << describe_windows(program) << "; stderr:\n"
                          << program.stderr_text();
            return 0;
        }
        return *window;
    }

    // The program's top-level windows as a failed wait saw them: title, size, and whether shown.
    std::string describe_windows(const ChildProcess& program) {
        std::string seen;
        for (auto window : m_probe->top_level_windows()) {
            if (m_probe->window_pid(window) != program.pid()) {
                continue;
            }
            const auto geometry = m_probe->geometry(window);
            seen += (seen.empty() ? "" : ", ") + ("\"" + m_probe->window_name(window).value_or("") + "\"");
            if (geometry) {
                seen += " " + std::to_string(geometry->width) + "x" + std::to_string(geometry->height);
            }
            seen += m_probe->is_viewable(window) ? " shown" : " hidden";
        }
        m_probe->take_errors();
        return "[" + seen + "]";
    }

    // Polls screenshots until the page has painted (gold button, page background) or time runs out.
    std::optional<Image> wait_for_painted(WindowId window, Rgb background) {
        auto deadline = std::chrono::steady_clock::now() + budget(30s);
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

    // Whether the sign-in page's error line is on IMAGE.
    static bool shows_error_line(const Image& image) {
        return count_pixels_near(image, kErrorRed.r, kErrorRed.g, kErrorRed.b, 40) > 40;
    }
    // Polls screenshots until the error line shows or time runs out; the last capture, to check and keep.
    std::optional<Image> wait_for_error_line(WindowId window) {
        std::optional<Image> last;
        wait_until([&] {
            auto captured = m_probe->capture(window);
            if (!captured) {
                return false;
            }
            last = std::move(*captured);
            return shows_error_line(*last);
        });
        return last;
    }

    void keep(const Image& image, const std::string& name) {
        if (auto folder = artifacts_folder()) {
            EXPECT_TRUE(save_png(image, *folder / name));
        }
    }

    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + budget(timeout);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // The program's icon once it is embedded in the session's tray, found by the tray id it carries as its
    // WM_CLASS (its title is the tooltip).
    WindowId wait_for_tray_icon(const ChildProcess& program) {
        auto icon = m_probe->wait_for_window_of_class(
            "zelo-tray", budget(20s), WindowFilter::of_process(program.pid(), WindowSearch::AnyDepth));
        if (!icon) {
            ADD_FAILURE() << "the tray icon was not embedded; stderr:\n" << program.stderr_text();
            return 0;
        }
        return *icon;
    }

    // A click as a user makes it: the pointer moves onto the point, then the button goes down and up. (No
    // --sync: xdotool waits for a pointer motion that never comes when the pointer is already there.)
    void click_at(int x, int y, int button) {
        auto result = run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep",
                                   "0.2", "click", std::to_string(button)},
                                  current_environment(), 10s);
        ASSERT_TRUE(result && result->exit_code == 0)
            << (result ? result->stderr_text : "xdotool did not run");
    }
    void click_middle_of(WindowId window, int button) {
        auto geometry = m_probe->geometry(window);
        ASSERT_TRUE(geometry);
        click_at(geometry->x + geometry->width / 2, geometry->y + geometry->height / 2, button);
    }

    // The tallest viewable top-level window of the program that was not in BEFORE: an open menu is one. (A
    // tooltip may come up too, but it holds one line where the menu holds two items.) Other tests' programs
    // share the display, so their windows do not count.
    std::optional<WindowId> wait_for_new_window(const ChildProcess& program,
                                                const std::vector<WindowId>& before) {
        return wait_for_new_window(program.pid(), before);
    }
    // The same for the windows of the process OWNER, e.g. a tray that opens a menu for the program.
    std::optional<WindowId> wait_for_new_window(pid_t owner, const std::vector<WindowId>& before) {
        std::optional<WindowId> found;
        wait_until([&] {
            int tallest = 0;
            for (auto window : m_probe->top_level_windows()) {
                auto geometry = m_probe->geometry(window);
                if (std::find(before.begin(), before.end(), window) == before.end() &&
                    m_probe->window_pid(window) == owner && m_probe->is_viewable(window) && geometry &&
                    geometry->height > tallest) {
                    found = window;
                    tallest = geometry->height;
                }
            }
            return found.has_value();
        });
        m_probe->take_errors();
        return found;
    }

    // Right click on the tray icon, then "Quit Zelo", the second of the menu's two items.
    void quit_through_tray_menu(const ChildProcess& program) {
        auto icon = wait_for_tray_icon(program);
        ASSERT_NE(icon, 0u);
        auto before = m_probe->top_level_windows();
        click_middle_of(icon, 3);
        auto menu = wait_for_new_window(program, before);
        ASSERT_TRUE(menu) << "a right click opened no menu; the program's windows: "
                          << describe_windows(program);
        auto geometry = m_probe->geometry(*menu);
        ASSERT_TRUE(geometry);
        click_at(geometry->x + geometry->width / 2, geometry->y + geometry->height * 3 / 4, 1);
    }

    std::filesystem::path settings_file() const {
        return m_home.config() / "app.zeloai.zelo" / "settings.json";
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
    // The page is shown by the web process started ahead of the window: one started for the view instead
    // would leave the first idle beside it.
    EXPECT_EQ(test::count_descendants_running(program.pid(), "WebKitWebProcess"), 1u);
}

// The engine keeps the dashboard's cookies, storage and cached pages in the program's data and cache folders,
// which it would make with the umask's mode: they are the owner's only, also when an earlier version left
// them open to others.
TEST_F(Program, TheEnginesFoldersAreTheOwnersOnly) {
    const auto data = m_home.data() / "app.zeloai.zelo";
    const auto cache = m_home.cache() / "app.zeloai.zelo";
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::all);
    const mode_t old_mask = ::umask(022);  // the child inherits it
    auto program = start();
    ::umask(old_mask);
    auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u) << program.stderr_text();
    ASSERT_TRUE(wait_for_painted(window, kCreamLight)) << program.stderr_text();
    for (const auto& folder : {data, cache}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    }
}

// From the moment the main window shows until the sign-in page has painted, the window is the page's cream
// (light, or dark when the desktop prefers dark), never the toolkit's grey or an empty view's white.
TEST_F(Program, TheWindowIsThePagesBackgroundBeforeThePagePaints) {
    struct Case {
        const char* name;
        const char* gtk_theme;  // nullptr: the desktop's default
        Rgb background;
    };
    const Case cases[] = {{"light", nullptr, kCreamLight}, {"dark", "Adwaita:dark", kCreamDark}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto environment = m_home.environment();
        if (c.gtk_theme != nullptr) {
            set_environment_variable(environment, "GTK_THEME", c.gtk_theme);
        }
        auto child = ChildProcess::start({ZELO_BINARY}, environment);
        ASSERT_TRUE(child) << child.error().message;
        auto& program = *child;
        std::optional<WindowId> window;
        ASSERT_TRUE(wait_until(
            [&] {
                auto shown = main_windows(program);
                window = shown.empty() ? std::nullopt : std::optional(shown.front());
                return window.has_value();
            },
            40s));
        // As many looks as the screenshots allow, until the gold button shows.
        bool painted = false;
        int looks = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!painted && std::chrono::steady_clock::now() < deadline) {
            auto shot = m_probe->capture(*window);
            if (!shot) {
                continue;
            }
            painted = count_pixels_near(*shot, kGold.r, kGold.g, kGold.b, 6) > 5000;
            // Black is what the window has before the toolkit first draws into it, which no colour avoids.
            const auto drawn =
                static_cast<std::size_t>(shot->width) * static_cast<std::size_t>(shot->height) -
                count_pixels_near(*shot, 0, 0, 0, 2);
            const auto background =
                count_pixels_near(*shot, c.background.r, c.background.g, c.background.b, 6);
            if (!painted && background * 10 < drawn * 9) {
                keep(*shot, std::string("before-paint-") + c.name + ".png");
                ADD_FAILURE() << "look " << looks << " before the page painted is not the page's background";
                break;
            }
            ++looks;
        }
        EXPECT_TRUE(painted) << program.stderr_text();
        program.send_signal(SIGKILL);
        program.wait_for_exit(10s);
        m_probe->take_errors();
    }
}

// Without a GPU the engine would composite through Mesa's software rasteriser, compiling its shaders on every
// first start and keeping them in the cache folder for the next. The program paints on the CPU instead: Mesa
// may still open its cache (an index file), but a first start stores no compiled shader in it. On a machine
// with a render node, Mesa is told to stay in software.
TEST_F(Program, AFirstStartWithoutAGpuCompilesNoShaders) {
    for (const char* name :
         {"MESA_SHADER_CACHE_DIR", "MESA_SHADER_CACHE_DISABLE", "MESA_GLSL_CACHE_DISABLE"}) {
        unset_environment_variable(m_environment, name);
    }
    if (std::filesystem::exists("/dev/dri")) {
        set_environment_variable(m_environment, "LIBGL_ALWAYS_SOFTWARE", "1");
    }
    auto program = start();
    auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(wait_for_painted(window, kCreamLight)) << program.stderr_text();
    // Mesa writes its cache from a thread of its own, shortly after compiling, and tells nobody.
    pause_without_a_marker(2s);
    std::vector<std::string> shaders;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_home.cache())) {
        const auto relative = std::filesystem::relative(entry.path(), m_home.cache()).string();
        if (relative.rfind("mesa", 0) == 0 && entry.is_regular_file() && entry.path().filename() != "index") {
            shaders.push_back(relative);
        }
    }
    EXPECT_TRUE(shaders.empty()) << shaders.size() << " compiled shaders in the cache folder, the first "
                                 << shaders.front();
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

    // Without arguments, with one link, and with two arguments: each later start hands over and ends with 0,
    // and the first instance shows, restores and focuses the same window.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, std::vector<std::string>{"zeloai://open"},
          std::vector<std::string>{"zeloai://a", "zeloai://b"}}) {
        SCOPED_TRACE(args.size());
        auto later = start(args);
        EXPECT_EQ(later.wait_for_exit(budget(15s)), 0) << later.stderr_text();
        EXPECT_EQ(later.stderr_text(), "") << "a later start has nothing to say";
        // The first instance took the hand-over on its loop, well after it handled the close request.
        EXPECT_TRUE(first.is_running()) << "closing the main window ended the program";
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
    EXPECT_EQ(later.wait_for_exit(budget(15s)), 0);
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

// Two starts at the same moment, with nothing running and over the lock and socket a killed instance left:
// one becomes the instance and shows the main window, the other hands its link over and ends with 0.
TEST_F(Program, TwoStartsAtTheSameMomentLeaveOneInstanceThatTakesTheOthersLink) {
    std::optional<ChildProcess> previous;
    for (const char* round : {"nothing running", "a killed instance's state"}) {
        SCOPED_TRACE(round);
        if (previous) {
            ASSERT_TRUE(previous->send_signal(SIGKILL));
            ASSERT_TRUE(previous->wait_for_exit(10s));
            previous.reset();
        }
        const std::string link_a = std::string("zeloai://app/nowhere-a-") + round[0];
        const std::string link_b = std::string("zeloai://app/nowhere-b-") + round[0];
        auto a = start({link_a});
        auto b = start({link_b});
        ASSERT_TRUE(wait_until([&] { return !a.is_running() || !b.is_running(); }, 30s))
            << "both starts kept running; stderr a:\n"
            << a.stderr_text() << "stderr b:\n"
            << b.stderr_text();
        const bool a_survived = a.is_running();
        auto& survivor = a_survived ? a : b;
        auto& later = a_survived ? b : a;
        EXPECT_EQ(later.wait_for_exit(10s), 0) << later.stderr_text();
        EXPECT_EQ(later.stderr_text(), "");
        ASSERT_NE(wait_for_main_window(survivor), 0u);
        const std::string taken = "[zelo] ignored link: " + (a_survived ? link_b : link_a) + "\n";
        EXPECT_TRUE(wait_until([&] { return survivor.stderr_text().find(taken) != std::string::npos; }, 20s))
            << "the other start's link was not acted on; stderr:\n"
            << survivor.stderr_text();
        EXPECT_TRUE(survivor.is_running());
        EXPECT_EQ(main_windows(survivor).size(), 1u);
        previous.emplace(std::move(survivor));
    }
}

// A later start while the instance is stopped (SIGSTOP) does not wait for it: its link waits in the
// instance's socket, it says so and ends with 0, and the instance acts on the link once it runs again.
TEST_F(Program, AStartWhileTheInstanceIsFrozenEndsAndTheLinkIsTakenOnceItRuns) {
    auto first = start();
    ASSERT_NE(wait_for_main_window(first), 0u);
    ASSERT_TRUE(first.send_signal(SIGSTOP));
    auto later = start({"zeloai://app/nowhere-frozen"});
    const auto ended = later.wait_for_exit(20s);
    ASSERT_TRUE(first.send_signal(SIGCONT));
    EXPECT_EQ(ended, 0) << later.stderr_text();
    EXPECT_EQ(later.stderr_text(),
              "[zelo] another instance is running but not responding; it will act on this start when it "
              "responds\n");
    EXPECT_TRUE(wait_until(
        [&] {
            return first.stderr_text().find("[zelo] ignored link: zeloai://app/nowhere-frozen\n") !=
                   std::string::npos;
        },
        20s))
        << "the resumed instance did not act on the link; stderr:\n"
        << first.stderr_text();
}

// An instance that holds the lock but cannot be reached (its socket is gone): the later start ends within its
// bound with a failure code, saying its link was lost, rather than ending as if it had been handed over.
TEST_F(Program, AStartThatCannotReachTheInstanceSaysItsLinkWasLost) {
    auto first = start();
    ASSERT_NE(wait_for_main_window(first), 0u);
    ASSERT_TRUE(std::filesystem::remove(m_home.runtime() / "app.zeloai.zelo-sic.sock"));
    auto later = start({"zeloai://app/nowhere-lost"});
    EXPECT_EQ(later.wait_for_exit(20s), 101) << later.stderr_text();
    EXPECT_EQ(later.stderr_text(),
              "[zelo] another instance is running but could not be reached; this start's arguments were "
              "lost\n");
    EXPECT_TRUE(first.is_running());
}

// A runtime folder that cannot hold the lock and socket: two starts with it still meet, in the private folder
// under the temporary folder, and make one instance. (The tests run as root, whom permission bits do not
// stop: a regular file stands for a missing folder, and an immutable folder for one nothing can be made in.)
TEST_F(Program, WithAnUnusableRuntimeFolderTwoStartsStillMakeOneInstance) {
    enum class Broken { RegularFile, Immutable };
    const std::pair<const char*, Broken> cases[] = {{"a regular file", Broken::RegularFile},
                                                    {"an immutable folder", Broken::Immutable}};
    for (const auto& [name, broken] : cases) {
        SCOPED_TRACE(name);
        const auto runtime =
            m_home.root() / (std::string("runtime-") + (broken == Broken::Immutable ? "i" : "f"));
        const auto tmp = m_home.root() / "tmp";
        std::filesystem::create_directories(tmp);
        // Gives the folder back on the way out, so that the test's home can be removed.
        struct Restore {
            std::filesystem::path folder;
            ~Restore() { test::set_folder_immutable(folder, false); }
        } restore{runtime};
        if (broken == Broken::RegularFile) {
            std::ofstream(runtime) << "";
        } else {
            ASSERT_TRUE(std::filesystem::create_directory(runtime));
            std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
            if (!test::set_folder_immutable(runtime, true)) {
                ADD_FAILURE() << "cannot make " << runtime << " immutable here";
                continue;
            }
        }
        set_environment_variable(m_environment, "XDG_RUNTIME_DIR", runtime.string());
        set_environment_variable(m_environment, "TMPDIR", tmp.string());

        auto first = start();
        ASSERT_NE(wait_for_main_window(first), 0u);
        const std::string link =
            std::string("zeloai://app/nowhere-") + (broken == Broken::Immutable ? "i" : "f");
        auto later = start({link});
        EXPECT_EQ(later.wait_for_exit(20s), 0) << "the later start ran as a second instance; stderr:\n"
                                               << later.stderr_text();
        EXPECT_EQ(later.stderr_text(), "");
        EXPECT_TRUE(wait_until(
            [&] {
                return first.stderr_text().find("[zelo] ignored link: " + link + "\n") != std::string::npos;
            },
            20s))
            << first.stderr_text();
        EXPECT_EQ(first.stderr_text().find("single-instance"), std::string::npos) << first.stderr_text();
        EXPECT_EQ(main_windows(first).size(), 1u);
        EXPECT_TRUE(std::filesystem::exists(tmp / ("zelo-" + std::to_string(::getuid())) /
                                            "app.zeloai.zelo-sic.sock"));
    }
}

// Neither the runtime folder nor the temporary folder can hold the lock: the program does not run unguarded
// beside another instance, but stops before it shows anything, with the reason.
TEST_F(Program, WithNoUsableFolderForTheLockTheProgramStopsWithTheReason) {
    const auto runtime = m_home.root() / "runtime-file";
    const auto tmp = m_home.root() / "tmp-file";
    std::ofstream(runtime) << "";
    std::ofstream(tmp) << "";
    set_environment_variable(m_environment, "XDG_RUNTIME_DIR", runtime.string());
    set_environment_variable(m_environment, "TMPDIR", tmp.string());
    auto program = start();
    EXPECT_EQ(program.wait_for_exit(20s), 101) << "the program ran unguarded; stderr:\n"
                                               << program.stderr_text();
    EXPECT_EQ(program.stderr_text(), "[zelo] cannot start: no folder can hold the single-instance lock (" +
                                         runtime.string() + " is not a private folder of this user; " +
                                         tmp.string() + "/zelo-" + std::to_string(::getuid()) +
                                         ": Not a directory)\n");
    EXPECT_TRUE(main_windows(program).empty());
}

TEST_F(Program, TheTrayIconShowsTheWindowOpensItsMenuAndQuits) {
    auto program = start();
    auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(m_probe->send_close_request(window));
    ASSERT_TRUE(wait_until([&] { return !m_probe->is_viewable(window); }));

    auto icon = wait_for_tray_icon(program);
    ASSERT_NE(icon, 0u);
    // A left click brings the hidden window back.
    click_middle_of(icon, 1);
    EXPECT_TRUE(wait_until([&] { return m_probe->is_viewable(window); }))
        << "a left click did not show the window";
    ASSERT_TRUE(m_probe->send_close_request(window));
    ASSERT_TRUE(wait_until([&] { return !m_probe->is_viewable(window); }));

    // A right click opens the menu and leaves the window hidden.
    auto before = m_probe->top_level_windows();
    click_middle_of(icon, 3);
    auto menu = wait_for_new_window(program, before);
    ASSERT_TRUE(menu) << "a right click opened no menu; the program's windows: " << describe_windows(program);
    EXPECT_FALSE(m_probe->is_viewable(window)) << "a right click showed the window";
    if (auto shot = m_probe->capture(*menu)) {
        keep(*shot, "tray-menu-program.png");
    }

    // "Quit Zelo", the second of the two items, ends the program with 0.
    auto geometry = m_probe->geometry(*menu);
    ASSERT_TRUE(geometry);
    click_at(geometry->x + geometry->width / 2, geometry->y + geometry->height * 3 / 4, 1);
    EXPECT_EQ(program.wait_for_exit(budget(15s)), 0) << "Quit Zelo did not end the program";
    EXPECT_EQ(program.stderr_text(), "");
}

TEST_F(Program, RegistersItsLinkSchemesForTheUser) {
    auto program = start();
    ASSERT_NE(wait_for_main_window(program), 0u);
    for (const char* scheme :
         {"zeloai", "com.googleusercontent.apps.100000000002-localdevstackinstalledclient0000"}) {
        SCOPED_TRACE(scheme);
        auto query =
            run_command({"gio", "mime", std::string("x-scheme-handler/") + scheme}, m_environment, 10s);
        ASSERT_TRUE(query && query->exit_code == 0);
        EXPECT_NE(query->stdout_text.find("app.zeloai.zelo.desktop"), std::string::npos)
            << query->stdout_text;
    }
    std::ifstream entry(m_home.data() / "applications" / "app.zeloai.zelo.desktop");
    std::stringstream text;
    text << entry.rdbuf();
    EXPECT_NE(text.str().find(std::string("Exec=") + ZELO_BINARY + " %u"), std::string::npos) << text.str();
    EXPECT_EQ(program.stderr_text(), "");
}

TEST_F(Program, AnUnreadableSettingsFileStartsTheProgramWithoutAMessage) {
    const std::string cases[] = {
        "{\n  \"last_page\": \"http://127.0.0.1:27820/\xff\"\n}",
        std::string("{\n  \"last_page\": \"http://127.0.0.1:27820/a\"") + '\0' + "\n}",
        "{\n  \"last_page\": \"http://127.0.0.1:27820/a\"",
        "{\"last_page\": \"http://127.0.0.1:27820/a\", \"last_page\": null}",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        std::filesystem::create_directories(settings_file().parent_path());
        std::ofstream(settings_file(), std::ios::binary) << bytes;

        auto program = start();
        auto window = wait_for_main_window(program);
        ASSERT_NE(window, 0u);
        EXPECT_TRUE(wait_for_painted(window, kCreamLight));
        EXPECT_EQ(program.stderr_text(), "");
        // The sign-in page is never a last page: the file stays as it was.
        std::ifstream file(settings_file(), std::ios::binary);
        std::stringstream now;
        now << file.rdbuf();
        EXPECT_EQ(now.str(), bytes);
        ASSERT_TRUE(program.send_signal(SIGKILL));
        program.wait_for_exit(10s);
    }
}

TEST_F(Program, WithoutASecretServiceTheProgramStartsSignedOutAndSilent) {
    // A session bus of its own that offers no secret service: the session's bus configuration, listening in
    // this test's runtime folder.
    std::ifstream bus_template(ZELO_SOURCE_DIR "/tests/gui/session/session-bus.conf");
    std::stringstream config;
    config << bus_template.rdbuf();
    std::string text = config.str();
    auto at = text.find("@SOCKET_DIR@");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string_view("@SOCKET_DIR@").size(), m_home.runtime().string());
    std::ofstream(m_home.root() / "bus.conf") << text;
    auto socket = m_home.runtime() / "bus";
    std::string address = "unix:path=" + socket.string();
    auto bus = ChildProcess::start(
        {"dbus-daemon", "--nofork", "--config-file=" + (m_home.root() / "bus.conf").string(),
         "--address=" + address},
        m_environment);
    ASSERT_TRUE(bus) << bus.error().message;
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); })) << bus->stderr_text();
    set_environment_variable(m_environment, "DBUS_SESSION_BUS_ADDRESS", address);

    auto program = start();
    auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(wait_for_painted(window, kCreamLight));
    // The sign-in page shows once the start-up has found no session to open, so the failed lookup lies
    // behind; a second start that the program takes over on its loop proves it lives on after that.
    auto later = start();
    EXPECT_EQ(later.wait_for_exit(budget(15s)), 0) << "the program did not take a second start over:\n"
                                                   << later.stderr_text();
    EXPECT_TRUE(program.is_running());
    EXPECT_EQ(program.stderr_text(), "");
    program.send_signal(SIGKILL);
    program.wait_for_exit(10s);
    bus->send_signal(SIGTERM);
    bus->wait_for_exit(10s);
}

// --- signing in -------------------------------------------------------------------------------------------

// The program as users meet it: the service stand-ins on the ports this build's deployment names, and the
// program's one entry in the session's keyring, cleared before and after each test.
class SignedInProgram : public Program {
  protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) {
            return;
        }
        clear_stored_session();
        start_stand_ins();
    }
    void TearDown() override {
        clear_stored_session();
        Program::TearDown();
    }

    // The main window once the sign-in page has painted in it; 0 (and a failure) when it does not.
    WindowId wait_for_sign_in_page(const ChildProcess& program) {
        auto window = wait_for_main_window(program);
        if (window != 0 && !wait_for_painted(window, kCreamLight)) {
            ADD_FAILURE() << "the sign-in page did not paint; stderr:\n" << program.stderr_text();
            return 0;
        }
        return window;
    }

    // What `secret-tool lookup` prints for the program's entry.
    static std::string stored_session_text() {
        auto lookup = run_command({"secret-tool", "lookup", "service", "Zelo for Windows", "user", "session"},
                                  current_environment(), 10s);
        EXPECT_TRUE(lookup) << "secret-tool did not run";
        return lookup ? lookup->stdout_text : std::string();
    }

    static void clear_stored_session() {
        (void)run_command({"secret-tool", "clear", "service", "Zelo for Windows", "user", "session"},
                          current_environment(), 10s);
    }

    // Signs the demo account in at the stand-in, as an earlier run did, and keeps the session where that run
    // would have left it.
    account::Session store_demo_session() { return store_demo_session_with(nullptr); }

    // The same, with the session changed by EDIT before it is kept (e.g. an ID token that has expired).
    account::Session store_demo_session_with(const std::function<void(account::Session&)>& edit) {
        auto client = HttpClient::create({"ZeloTest/1"});
        EXPECT_TRUE(client);
        account::ServiceEndpoints endpoints{
            m_devstack->identity_origin(), m_devstack->identity_origin(), {}, {}, m_devstack->web_api_key()};
        const auto demo = devstack::demo_account();
        auto answer = account::call_identity_api(
            account::new_api_client(*client, endpoints), "accounts:signInWithPassword",
            {{"email", demo.email}, {"password", demo.password}, {"returnSecureToken", true}});
        EXPECT_TRUE(answer);
        auto session = account::session_from_sign_in(*answer, demo.email);
        if (edit) {
            edit(session);
        }
        auto stored =
            run_command({"sh", "-c",
                         "printf '%s' \"$0\" | secret-tool store --label=Zelo service 'Zelo for Windows' "
                         "user session",
                         account::write_stored_session(session)},
                        current_environment(), 10s);
        EXPECT_TRUE(stored && stored->exit_code == 0)
            << (stored ? stored->stderr_text : "secret-tool did not run");
        return session;
    }

    // The dashboard took a token the minting function issued, for this user, and the page did not load the
    // one-time token a second time (which would leave it showing an expired link).
    bool wait_for_signed_in_dashboard(const std::string& email, std::chrono::milliseconds timeout = 40s) {
        auto accepted = [&] {
            for (const auto& exchange : m_devstack->exchanges()) {
                if (exchange.accepted && exchange.email == email) {
                    return true;
                }
            }
            return false;
        };
        if (!wait_until(accepted, timeout)) {
            return false;
        }
        // A second trade would follow a second load of the link, which nothing the page or the program
        // does afterwards marks.
        pause_without_a_marker(1s);
        const auto exchanges = m_devstack->exchanges();
        EXPECT_EQ(exchanges.size(), 1u) << "the dashboard traded its token more than once";
        return exchanges.size() == 1;
    }

    // No secret of this session, nor the demo password, anywhere in TEXT.
    void expect_no_secret(const std::string& text, const account::Session& session) {
        EXPECT_EQ(text.find(session.id_token), std::string::npos) << text;
        EXPECT_EQ(text.find(session.refresh_token), std::string::npos) << text;
        EXPECT_EQ(text.find(devstack::demo_account().password), std::string::npos) << text;
        EXPECT_EQ(text.find("zelo_auth_token"), std::string::npos) << text;
        if (m_devstack) {
            for (const auto& exchange : m_devstack->exchanges()) {
                EXPECT_EQ(text.find(exchange.token), std::string::npos) << text;
            }
        }
    }

    // Keyboard input to WINDOW, one xdotool run per step ("type" takes every argument after it as text).
    void send_keys(WindowId window, const std::vector<std::vector<std::string>>& steps) {
        for (const auto& step : steps) {
            std::vector<std::string> argv{"xdotool", "windowfocus", std::to_string(window), "sleep", "0.2"};
            argv.insert(argv.end(), step.begin(), step.end());
            auto result = run_command(argv, current_environment(), 30s);
            ASSERT_TRUE(result && result->exit_code == 0)
                << (result ? result->stderr_text : "xdotool did not run");
        }
    }
    // Tab past "Continue with Google" into the email field, type, Tab to the password, type, Enter.
    void fill_in_form(WindowId window, const std::string& email, const std::string& password) {
        send_keys(window, {{"key", "--clearmodifiers", "Tab", "Tab"},
                           {"type", "--delay", "20", email},
                           {"key", "Tab"},
                           {"type", "--delay", "20", password},
                           {"key", "Return"}});
    }

    // The stand-ins where the deployment says the services are, in place of any running. A port another
    // program holds fails the test at once, naming the port: the program under test would otherwise talk to
    // that program, or wait for answers that never come.
    void start_stand_ins() {
        devstack::Options options;
        options.ports = stand_in_ports();
        options.web_api_key = ZELO_TEST_WEB_API_KEY;
        start_stand_ins(std::move(options));
    }
    void start_stand_ins(devstack::Options options) {
        m_devstack.reset();
        auto started = devstack::Devstack::start(std::move(options));
        ASSERT_TRUE(started) << stand_ins_failed(started.error());
        m_devstack = std::move(*started);
    }

    std::unique_ptr<devstack::Devstack> m_devstack;
};

TEST_F(SignedInProgram, ARestartWithAStoredSessionOpensTheDashboardSignedIn) {
    const auto session = store_demo_session();

    auto program = start();
    ASSERT_TRUE(wait_for_signed_in_dashboard(session.email))
        << "the dashboard was not opened signed in; stderr:\n"
        << program.stderr_text();
    auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u);
    if (auto shot = m_probe->capture(window)) {
        keep(*shot, "dashboard-after-restart.png");
    }
    // The dashboard became the last page, without its token.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(settings_file()); }));
    const std::string settings = file_bytes(settings_file());
    EXPECT_NE(settings.find(m_devstack->dashboard_origin() + "/dashboard"), std::string::npos) << settings;
    expect_no_secret(settings, session);
    EXPECT_EQ(program.stderr_text(), "");
}

// A session stored by an earlier run, in a keyring the user has not unlocked yet (or locked with the screen),
// and the desktop's prompter up. The program asks for no password: it comes up signed out, with its sign-in
// page, and quietly, as with a store it cannot reach.
TEST_F(SignedInProgram, ALockedKeyringStartsTheProgramSignedOutWithoutAPrompt) {
    store_demo_session();
    auto locked = LockedKeyring::lock();
    ASSERT_TRUE(locked) << locked.error().message;
    auto prompter = start_system_prompter(current_environment());
    ASSERT_TRUE(prompter) << prompter.error().message;

    auto program = start();
    auto window = wait_for_sign_in_page(program);
    std::string shown;
    for (const auto& title : prompts_shown(*m_probe, *prompter)) {
        shown += " \"" + title + "\"";
    }
    ASSERT_NE(window, 0u) << "the prompter shows:" << (shown.empty() ? " nothing" : shown);
    EXPECT_EQ(shown, "");
    EXPECT_TRUE(m_devstack->exchanges().empty()) << "the dashboard was opened signed in";
    EXPECT_EQ(program.stderr_text(), "");
}

// A dashboard page that moves the window to another port of the dashboard's host makes that page the last
// one. The next start signs in on the dashboard's own default page: the outsider never sees the token.
TEST_F(SignedInProgram, TheSignOnTokenStaysOnTheDashboardsOrigin) {
    const auto session = store_demo_session();
    TestServer outsider;
    outsider.on("GET", "/elsewhere")
        .reply(200, "<!DOCTYPE html><title>Elsewhere</title><p>Elsewhere</p>", "text/html");
    const std::string elsewhere = outsider.url("/elsewhere");
    m_devstack->fail_next(
        devstack::kPage,
        devstack::Reply{200, "<!DOCTYPE html><script>location.href = '" + elsewhere + "';</script>",
                        "text/html"});
    auto outsider_got_token = [&] {
        for (const auto& request : outsider.requests()) {
            if (request.query.find("zelo_auth_token") != std::string::npos) {
                return true;
            }
        }
        return false;
    };

    auto first = start();
    ASSERT_TRUE(wait_until([&] { return !outsider.requests().empty(); }, 40s))
        << "the dashboard page did not move to the outsider; stderr:\n"
        << first.stderr_text();
    // The settings file keeps the outsider's page as the last one, as for any page of the app's hosts.
    ASSERT_TRUE(wait_until([&] {
        return std::filesystem::exists(settings_file()) &&
               file_bytes(settings_file()).find(elsewhere) != std::string::npos;
    })) << "the outsider's page was not stored as the last page";
    ASSERT_TRUE(first.send_signal(SIGKILL));
    first.wait_for_exit(10s);

    auto second = start();
    wait_until([&] { return !m_devstack->exchanges().empty() || outsider_got_token(); }, 40s);
    EXPECT_FALSE(outsider_got_token()) << "the outsider received the sign-on token";
    ASSERT_TRUE(wait_for_signed_in_dashboard(session.email))
        << "the dashboard was not opened signed in; stderr:\n"
        << second.stderr_text();
    ASSERT_TRUE(wait_until([&] {
        return file_bytes(settings_file()).find(m_devstack->dashboard_origin() + "/dashboard") !=
               std::string::npos;
    })) << "the dashboard's default page did not open: "
        << file_bytes(settings_file());
    EXPECT_FALSE(outsider_got_token());
    EXPECT_EQ(second.stderr_text(), "");
}

// A desktop whose mail and web links and a made-up "zelo-probe:" scheme go to a fake handler that writes down
// every URL it is started with, one a line.
struct FakeHandlerHome {
    std::filesystem::path received;

    explicit FakeHandlerHome(const TestHome& home) : received(home.root() / "handled") {
        const auto script = home.root() / "fake-handler";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << received.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(home.data() / "applications");
        std::ofstream(home.data() / "applications" / "fake-handler.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake handler\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/zelo-probe;x-scheme-handler/http;"
               "x-scheme-handler/https;\nNoDisplay=true\n";
        std::filesystem::create_directories(home.config());
        std::ofstream(home.config() / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/mailto=fake-handler.desktop\n"
               "x-scheme-handler/zelo-probe=fake-handler.desktop\n"
               "x-scheme-handler/http=fake-handler.desktop\nx-scheme-handler/https=fake-handler.desktop\n";
    }

    std::string handled() const {
        return std::filesystem::exists(received) ? file_bytes(received) : std::string();
    }
};

// An outsider's page that tries, without a click, to send its frame to a mail link and to another handler's
// scheme, then tells its server it is done.
std::string handler_probe_page(const std::string& name) {
    return "<!DOCTYPE html><title>Outsider</title><script>\n"
           "setTimeout(function () { location.href = 'mailto:" +
           name +
           "@outsider.test'; }, 100);\n"
           "setTimeout(function () { location.href = 'zelo-probe:" +
           name +
           "'; }, 300);\n"
           "setTimeout(function () { fetch('/" +
           name +
           "-done'); }, 900);\n"
           "</script>";
}

// Neither an outsider's iframe in the dashboard nor an outsider's page in the main window can start a desktop
// handler on its own; the user's click on a mail link in the main window still reaches the mail program.
TEST_F(SignedInProgram, OnlyTheUsersClickHandsALinkToTheDesktop) {
    store_demo_session();
    FakeHandlerHome desktop(m_home);
    TestServer outsider;
    outsider.on("GET", "/frame").reply(200, handler_probe_page("frame"), "text/html");
    outsider.on("GET", "/page").reply(200, handler_probe_page("page"), "text/html");
    for (const char* done : {"/frame-done", "/page-done"}) {
        outsider.on("GET", done).reply(204);
    }
    // The dashboard's page: the outsider in a small iframe, and a mail link over the whole window. A while
    // after the click, the page moves the window to the outsider (too late for the click to count).
    m_devstack->fail_next(
        devstack::kPage,
        devstack::Reply{
            200,
            "<!DOCTYPE html><title>Dashboard</title><body style='margin:0'>"
            "<iframe src='" +
                outsider.url("/frame") +
                "' style='position:fixed;left:0;top:0;width:8px;height:8px;border:0'></iframe>"
                "<a id='mail' href='mailto:click@zelo.test' style='position:fixed;left:0;top:0;right:0;"
                "bottom:0;display:block;background:#d9a33a'></a><script>"
                "document.getElementById('mail').addEventListener('click', function () {"
                "  setTimeout(function () { location.href = '" +
                outsider.url("/page") +
                "'; }, 2500);"
                "});</script></body>",
            "text/html"});
    auto requested = [&](const char* path) { return !outsider.requests("GET", path).empty(); };

    auto program = start();
    auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(wait_until([&] { return requested("/frame-done"); }, 40s))
        << "the outsider's iframe did not run; stderr:\n"
        << program.stderr_text();

    // Above any other test's window, so that the click lands on this page.
    (void)run_command({"xdotool", "windowraise", std::to_string(window)}, current_environment(), 10s);
    click_middle_of(window, 1);
    EXPECT_TRUE(wait_until(
        [&] { return desktop.handled().find("mailto:click@zelo.test") != std::string::npos; }, 20s))
        << "the click on the mail link did not reach the handler";
    // A handler the iframe had started would have been started seconds before the click's.
    EXPECT_EQ(desktop.handled(), "mailto:click@zelo.test\n") << "the iframe started a handler";
    ASSERT_TRUE(wait_until([&] { return requested("/page-done"); }, 20s))
        << "the outsider's page did not run in the main window";
    // The program says nothing when it refuses a page's link, and nothing later in the outsider's page
    // reaches the desktop.
    pause_without_a_marker(1s);
    EXPECT_EQ(desktop.handled(), "mailto:click@zelo.test\n");
    EXPECT_EQ(program.stderr_text(), "");
}

TEST_F(SignedInProgram, WithTheServiceUnreachableTheSignInPageShowsTheOfflineMessage) {
    const auto session = store_demo_session();
    m_devstack.reset();

    auto program = start();
    auto window = wait_for_sign_in_page(program);
    ASSERT_NE(window, 0u);
    // The error line, in the page's error red, under the form.
    const auto shot = wait_for_error_line(window);
    EXPECT_TRUE(shot && shows_error_line(*shot)) << "no error line on the sign-in page";
    if (shot) {
        keep(*shot, "sign-in-offline.png");
    }
    // The notifications poller, which finds the service gone too, may have said so first.
    const std::string offline = "You're offline, or Zelo can't reach the sign-in service.\n";
    const std::string dashboard_line = "[zelo] could not open the dashboard: " + offline;
    const std::string poller_line = "[zelo] notifications: " + offline;
    std::string lines = program.stderr_text();
    EXPECT_NE(lines.find(dashboard_line), std::string::npos) << lines;
    for (const auto& expected : {dashboard_line, poller_line}) {
        for (auto at = lines.find(expected); at != std::string::npos; at = lines.find(expected)) {
            lines.erase(at, expected.size());
        }
    }
    EXPECT_EQ(lines, "") << "only the two offline lines";
    expect_no_secret(program.stderr_text(), session);
    // Only the sign-on failed: the session is still kept for the next start.
    EXPECT_EQ(stored_session_text(), account::write_stored_session(session));
}

TEST_F(SignedInProgram, TheDemoAccountSignsInThroughTheFormWithTheKeyboard) {
    auto program = start();
    auto window = wait_for_sign_in_page(program);
    ASSERT_NE(window, 0u);

    // As a user without a mouse.
    const auto demo = devstack::demo_account();
    fill_in_form(window, demo.email, demo.password);

    const bool signed_in = wait_for_signed_in_dashboard(demo.email);
    if (auto shot = m_probe->capture(window); shot && !signed_in) {
        keep(*shot, "sign-in-by-keyboard-failed.png");
    }
    ASSERT_TRUE(signed_in) << "the form did not sign in; stderr:\n" << program.stderr_text();
    if (auto shot = m_probe->capture(window)) {
        keep(*shot, "dashboard-after-sign-in.png");
    }
    // The session is kept for the next start.
    auto stored = account::read_stored_session(stored_session_text());
    ASSERT_TRUE(stored) << "nothing readable was stored";
    EXPECT_EQ(stored->email, demo.email);
    EXPECT_EQ(program.stderr_text(), "");
    expect_no_secret(program.stderr_text(), *stored);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(settings_file()); }));
    expect_no_secret(file_bytes(settings_file()), *stored);
}

// The one-time dashboard link carries the sign-in token; neither the web engine's cache and website data nor
// anything else the program keeps may hold it once the program has quit.
TEST_F(SignedInProgram, NoFileKeepsTheSignInTokenAfterAQuit) {
    auto program = start();
    auto window = wait_for_sign_in_page(program);
    ASSERT_NE(window, 0u);
    const auto demo = devstack::demo_account();
    fill_in_form(window, demo.email, demo.password);
    ASSERT_TRUE(wait_for_signed_in_dashboard(demo.email)) << program.stderr_text();
    quit_through_tray_menu(program);
    ASSERT_EQ(program.wait_for_exit(budget(15s)), 0) << program.stderr_text();

    const auto exchanges = m_devstack->exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_home.root())) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        const std::string bytes = file_bytes(entry.path());
        EXPECT_EQ(bytes.find("zelo_auth_token"), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(exchanges.front().token), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 0) << "the program kept nothing at all";
}

// With the service gone under an open dashboard, a reload shows the program's error page instead of leaving
// the window stuck, and once the service is back, F5 brings the dashboard back.
TEST_F(SignedInProgram, AFailedLoadShowsTheErrorPageAndF5Recovers) {
    const auto session = store_demo_session();
    auto program = start();
    ASSERT_TRUE(wait_for_signed_in_dashboard(session.email)) << program.stderr_text();
    auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u);
    m_devstack.reset();

    send_keys(window, {{"key", "F5"}});
    // The error page, in the sign-in page's colours: the gold "Try again" on its cream.
    std::optional<Image> shot;
    auto shows = [&](auto&& pred) {
        return wait_until(
            [&] {
                auto captured = m_probe->capture(window);
                if (!captured) {
                    return false;
                }
                shot = std::move(*captured);
                return pred(*shot);
            },
            30s);
    };
    const bool error_page = shows([](const Image& image) {
        return count_pixels_near(image, kGold.r, kGold.g, kGold.b, 6) > 1000 &&
               count_pixels_near(image, kCreamLight.r, kCreamLight.g, kCreamLight.b, 6) > 20000;
    });
    if (shot) {
        keep(*shot, "load-error-page.png");
    }
    ASSERT_TRUE(error_page) << "no error page after a failed reload; stderr:\n" << program.stderr_text();

    ASSERT_NO_FATAL_FAILURE(start_stand_ins());
    send_keys(window, {{"key", "F5"}});
    // The dashboard's white page, without the error page's gold.
    EXPECT_TRUE(shows([](const Image& image) {
        return count_pixels_near(image, kGold.r, kGold.g, kGold.b, 6) < 100 &&
               count_pixels_near(image, 0xff, 0xff, 0xff, 2) > 100000;
    })) << "F5 did not bring the dashboard back";
    if (shot) {
        keep(*shot, "load-error-page-recovered.png");
    }
    EXPECT_TRUE(program.is_running());
}

TEST_F(SignedInProgram, AWrongPasswordIsShownAndTheFormCanBeSentAgain) {
    auto program = start();
    auto window = wait_for_sign_in_page(program);
    ASSERT_NE(window, 0u);
    const auto demo = devstack::demo_account();
    auto sign_in_requests = [&] { return m_devstack->requests(devstack::kSignInWithPassword).size(); };

    fill_in_form(window, demo.email, "not the password");
    ASSERT_TRUE(wait_until([&] { return sign_in_requests() == 1; }, 20s)) << program.stderr_text();
    const auto shot = wait_for_error_line(window);
    EXPECT_TRUE(shot && shows_error_line(*shot)) << "no error line after a wrong password";
    if (shot) {
        keep(*shot, "sign-in-wrong-password.png");
    }

    // Enter in the password field sends the form again only once the submit button is enabled again.
    send_keys(window, {{"key", "Return"}});
    ASSERT_TRUE(wait_until([&] { return sign_in_requests() == 2; }, 20s)) << "the form stayed disabled";

    send_keys(window, {{"key", "ctrl+a"}, {"type", "--delay", "20", demo.password}, {"key", "Return"}});
    ASSERT_TRUE(wait_for_signed_in_dashboard(demo.email)) << program.stderr_text();
    EXPECT_EQ(program.stderr_text(), "");
}

// --- links and secondary windows
// ----------------------------------------------------------------------------

// A site that is none of the service's: never loaded, only handed to the browser.
constexpr const char* kForeignSite = "https://outside.example/news";

std::string new_window_page();

class LinkedProgram : public SignedInProgram {
  protected:
    // The program with a stored session whose dashboard shows new_window_page(); MAIN becomes its main
    // window once that page has loaded (0, with a failure, when it does not).
    ChildProcess start_on_new_window_page(WindowId& main) { return start_on_page(new_window_page(), main); }

    // The same with PAGE as the dashboard page.
    ChildProcess start_on_page(const std::string& page, WindowId& main) {
        store_demo_session();
        m_devstack->fail_next(devstack::kPage, devstack::Reply{200, page, "text/html"});
        auto program = start();
        main = wait_for_main_window(program);
        if (!wait_until([&] { return !m_devstack->requests(devstack::kPage).empty(); }, 40s)) {
            ADD_FAILURE() << "the dashboard page was not asked for; stderr:\n" << program.stderr_text();
            main = 0;
        }
        // The page's column at the right edge, where the tests click, once it has painted there.
        if (main != 0 && !wait_until([&] { return column_painted(main); }, 30s)) {
            ADD_FAILURE() << "the page's column did not paint; stderr:\n" << program.stderr_text();
            main = 0;
        }
        return program;
    }

    // Whether the first control in the column of new_window_page() or file_link_page() (140 x 50 px at the
    // window's right edge, 100 px down) has painted: pixels there other than the cream a window has before
    // its page paints and the black it has before its first draw.
    bool column_painted(WindowId main) {
        auto shot = m_probe->capture(main);
        if (!shot || shot->width < 140 || shot->height < 150) {
            return false;
        }
        const auto near = [](std::uint8_t value, std::uint8_t wanted, int tolerance) {
            return std::abs(int{value} - int{wanted}) <= tolerance;
        };
        int drawn = 0;
        for (int y = 100; y < 150; ++y) {
            for (int x = shot->width - 140; x < shot->width; ++x) {
                const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(shot->width) +
                                 static_cast<std::size_t>(x)) *
                                3;
                const auto r = shot->rgb[at], g = shot->rgb[at + 1], b = shot->rgb[at + 2];
                const bool cream =
                    near(r, kCreamLight.r, 12) && near(g, kCreamLight.g, 12) && near(b, kCreamLight.b, 12);
                const bool black = near(r, 0, 8) && near(g, 0, 8) && near(b, 0, 8);
                drawn += (cream || black) ? 0 : 1;
            }
        }
        return drawn >= 20;
    }

    // The program started with the demo account's stored session, once its dashboard is open signed in.
    ChildProcess start_signed_in() {
        const auto session = store_demo_session();
        auto program = start();
        EXPECT_TRUE(wait_for_signed_in_dashboard(session.email))
            << "the dashboard was not opened signed in; stderr:\n"
            << program.stderr_text();
        return program;
    }

    // Starts the program again with LINK, as the desktop does for a link on one of its schemes; that start
    // hands the link over to the running one and ends.
    void hand_over(const std::string& link) {
        auto later = start({link});
        EXPECT_EQ(later.wait_for_exit(budget(20s)), 0) << later.stderr_text();
    }

    // Whether the dashboard was asked for PATH with a query that starts with QUERY_START and carries a
    // sign-on token.
    bool page_requested(const std::string& path, const std::string& query_start) {
        for (const auto& request : m_devstack->requests(devstack::kPage)) {
            if (request.path == path && request.query.starts_with(query_start) &&
                request.query.find("zelo_auth_token=") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    bool path_requested(const std::string& path) {
        const auto pages = m_devstack->requests(devstack::kPage);
        return std::any_of(pages.begin(), pages.end(), [&](const auto& r) { return r.path == path; });
    }

    size_t accepted_exchanges() {
        const auto exchanges = m_devstack->exchanges();
        return static_cast<size_t>(
            std::count_if(exchanges.begin(), exchanges.end(), [](const auto& e) { return e.accepted; }));
    }

    // The program's shown top-level windows of exactly this size.
    // The program's shown top-level windows whose geometry passes KEEP.
    std::vector<WindowId> shown_windows_where(const ChildProcess& program,
                                              const std::function<bool(const WindowGeometry&)>& keep) {
        std::vector<WindowId> found;
        for (auto window : m_probe->top_level_windows()) {
            auto geometry = m_probe->geometry(window);
            if (m_probe->window_pid(window) == program.pid() && m_probe->is_viewable(window) && geometry &&
                keep(*geometry)) {
                found.push_back(window);
            }
        }
        m_probe->take_errors();
        return found;
    }
    std::vector<WindowId> windows_sized(const ChildProcess& program, int width, int height) {
        return shown_windows_where(
            program, [&](const WindowGeometry& g) { return g.width == width && g.height == height; });
    }
    // A screenshot of the first of WINDOWS once its page has had time to paint, for whoever reads the
    // artifacts.
    void keep_window_after_a_while(const std::vector<WindowId>& windows, const std::string& name) {
        if (windows.empty()) {
            return;
        }
        std::this_thread::sleep_for(1500ms);
        if (auto shot = m_probe->capture(windows.front())) {
            keep(*shot, name);
        }
    }

    // How many windows of the program are shown, whatever their titles (the tray icon's is too small to
    // count).
    size_t shown_windows(const ChildProcess& program) {
        return shown_windows_where(program, [](const WindowGeometry& g) { return g.width > 100; }).size();
    }
    bool wait_for_windows_sized(const ChildProcess& program, int width, int height, size_t count) {
        return wait_until([&] { return windows_sized(program, width, height).size() == count; }, 20s);
    }

    // A left click at (X, Y) inside the main window's page, the window raised first.
    void click_in_page(WindowId main, int x, int y) {
        (void)run_command({"xdotool", "windowraise", std::to_string(main)}, current_environment(), 10s);
        auto geometry = m_probe->geometry(main);
        ASSERT_TRUE(geometry);
        click_at(geometry->x + x, geometry->y + y, 1);
    }
};

TEST_F(LinkedProgram, LinksFromASecondStartOpenTheDashboardThereSignedIn) {
    auto program = start_signed_in();

    hand_over("zeloai://agents/42?x=1");
    EXPECT_TRUE(wait_until([&] { return page_requested("/agents/42", "x=1&"); }, 30s))
        << "the agent page was not opened signed in; stderr:\n"
        << program.stderr_text();
    EXPECT_TRUE(wait_until([&] { return accepted_exchanges() == 2; }, 30s));
    keep_window_after_a_while(main_windows(program), "dashboard-agent-42.png");

    hand_over("zeloai://app/settings/browser");
    EXPECT_TRUE(wait_until([&] { return page_requested("/settings", "tab=connections&"); }, 30s))
        << "the connections settings were not opened; stderr:\n"
        << program.stderr_text();
    keep_window_after_a_while(main_windows(program), "dashboard-settings-connections.png");

    hand_over("zeloai://app/nowhere");
    const std::string ignored = "[zelo] ignored link: zeloai://app/nowhere\n";
    EXPECT_TRUE(wait_until([&] { return program.stderr_text() == ignored; })) << "stderr:\n"
                                                                              << program.stderr_text();
    // Only the main window: no link opened a window of its own.
    EXPECT_EQ(shown_windows(program), 1u);
}

TEST_F(LinkedProgram, PageLinksOpenPageWindowsWhoseTitleFollowsThePage) {
    auto program = start_signed_in();
    m_devstack->fail_next(devstack::kPage,
                          devstack::Reply{200,
                                          "<!DOCTYPE html><title>Chat seven</title><p>Chat</p><script>"
                                          "setTimeout(function () { document.title = ''; }, 2000);</script>",
                                          "text/html"});

    hand_over("zeloai://c/7");
    auto page = m_probe->wait_for_window("Chat seven", budget(30s), WindowFilter::of_process(program.pid()));
    ASSERT_TRUE(page) << "no page window showed the page's title; stderr:\n" << program.stderr_text();
    auto geometry = m_probe->geometry(*page);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1100);
    EXPECT_EQ(geometry->height, 760);
    EXPECT_TRUE(wait_until([&] { return m_probe->window_name(*page) == "Zelo"; }))
        << "an empty document title did not fall back to the product's name";
    // The page window shows the page as linked: the main window holds the signed-in session.
    EXPECT_TRUE(path_requested("/c/7"));
    EXPECT_EQ(shown_windows(program), 2u);
    EXPECT_EQ(program.stderr_text(), "");
}

// A dashboard page with buttons and links in a column at its right edge, where no window the program opens
// over the main window's top-left corner covers them.
std::string new_window_page() {
    auto at = [](int top) {
        return "style='position:fixed;right:0;top:" + std::to_string(top) +
               "px;width:140px;height:50px;display:block'";
    };
    return "<!DOCTYPE html><title>Windows</title><body style='margin:0'>"
           "<button id='popup' " +
           at(100) +
           " onclick=\"window.open('/c/5', '_blank', 'width=480,height=360')\">popup</button>"
           "<button id='page' " +
           at(200) +
           " onclick=\"window.open('/agents/3')\">page</button>"
           "<button id='foreign' " +
           at(300) + " onclick=\"window.open('" + kForeignSite +
           "')\">foreign</button>"
           "<a id='blank-app' href='/c/6' target='_blank' " +
           at(400) +
           ">chat</a>"
           "<a id='blank-foreign' href='" +
           kForeignSite + "?blank' target='_blank' " + at(500) +
           ">news</a>"
           "<a id='own-link' href='zeloai://agents/77' " +
           at(600) + ">agent</a></body>";
}
constexpr int kColumnX = 1280 - 70;

TEST_F(LinkedProgram, WindowsADashboardPageOpensGetTheirSizeOrGoToTheBrowser) {
    FakeHandlerHome desktop(m_home);
    WindowId main = 0;
    auto program = start_on_new_window_page(main);
    ASSERT_NE(main, 0u);

    // Without a size, on a foreign site: the browser, and nothing opens in the program. The windows the
    // next clicks open come after any window this click would have opened, so their counting tells.
    click_in_page(main, kColumnX, 325);
    EXPECT_TRUE(wait_until([&] { return desktop.handled() == std::string(kForeignSite) + "\n"; }, 20s))
        << "the browser got: " << desktop.handled();
    // window.open with a size: a popup of exactly that size.
    click_in_page(main, kColumnX, 125);
    EXPECT_TRUE(wait_for_windows_sized(program, 480, 360, 1)) << program.stderr_text();
    keep_window_after_a_while(windows_sized(program, 480, 360), "popup-window.png");
    // Without one, on a dashboard page: a page window.
    click_in_page(main, kColumnX, 225);
    EXPECT_TRUE(wait_for_windows_sized(program, 1100, 760, 1)) << program.stderr_text();
    EXPECT_EQ(shown_windows(program), 3u) << describe_windows(program);
    EXPECT_EQ(program.stderr_text(), "");
}

TEST_F(LinkedProgram, BlankTargetLinksOpenAPageWindowOrTheBrowser) {
    FakeHandlerHome desktop(m_home);
    WindowId main = 0;
    auto program = start_on_new_window_page(main);
    ASSERT_NE(main, 0u);

    // The foreign link first: the page window the next click opens comes after any window this one would
    // have opened.
    click_in_page(main, kColumnX, 525);
    EXPECT_TRUE(wait_until([&] { return desktop.handled() == std::string(kForeignSite) + "?blank\n"; }, 20s))
        << "the browser got: " << desktop.handled();

    click_in_page(main, kColumnX, 425);
    EXPECT_TRUE(wait_for_windows_sized(program, 1100, 760, 1)) << program.stderr_text();
    EXPECT_TRUE(wait_until([&] { return path_requested("/c/6"); }));
    EXPECT_EQ(shown_windows(program), 2u) << describe_windows(program);
    keep_window_after_a_while(windows_sized(program, 1100, 760), "page-window.png");
    EXPECT_EQ(program.stderr_text(), "");
}

// The desktop hands a link on the program's own scheme back to the program (its registered handler), which
// routes it like any other: the dashboard opens signed in at the agent's page.
TEST_F(LinkedProgram, AnOwnSchemeLinkClickedInTheDashboardComesBackAsALink) {
    WindowId main = 0;
    auto program = start_on_new_window_page(main);
    ASSERT_NE(main, 0u);

    click_in_page(main, kColumnX, 625);
    EXPECT_TRUE(wait_until([&] { return page_requested("/agents/77", ""); }, 40s))
        << "the link did not come back; stderr:\n"
        << program.stderr_text();
    EXPECT_EQ(shown_windows(program), 1u);
}

// A kept session whose refresh the service refuses: the start-up falls back to the sign-in page, and the
// page tells the user why.
TEST_F(LinkedProgram, ASessionThatCannotBeRefreshedShowsTheSignInPageWithTheReason) {
    struct Case {
        const char* name;
        std::function<void(devstack::Devstack&)> refuse;
    };
    const Case cases[] = {
        {"refresh token refused",
         [](devstack::Devstack& stack) {
             // The notifications poller refreshes the session too, as soon as the program starts.
             for (int i = 0; i < 3; ++i) {
                 stack.fail_next(devstack::kRefresh,
                                 devstack::Reply{400, R"({"error":{"code":400,"message":"TOKEN_EXPIRED",)"
                                                      R"("status":"INVALID_ARGUMENT"}})"});
             }
         }},
        {"account disabled",
         [](devstack::Devstack& stack) {
             auto demo = devstack::demo_account();
             demo.disabled = true;
             stack.add_account(demo);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_stored_session();
        ASSERT_NO_FATAL_FAILURE(start_stand_ins());
        store_demo_session_with([](account::Session& session) { session.expires_at = 1; });
        c.refuse(*m_devstack);

        auto program = start();
        auto window = wait_for_sign_in_page(program);
        ASSERT_NE(window, 0u);
        const auto shot = wait_for_error_line(window);
        EXPECT_TRUE(shot && shows_error_line(*shot)) << "no reason on the sign-in page";
        if (shot) {
            keep(*shot, "sign-in-after-refused-refresh-" + std::to_string(&c - cases) + ".png");
        }
        EXPECT_NE(program.stderr_text().find("[zelo] could not open the dashboard: "), std::string::npos)
            << program.stderr_text();
        EXPECT_TRUE(m_devstack->exchanges().empty());
    }
}

// --- notifications -----------------------------------------------------------------------------------------

class NotifiedProgram : public LinkedProgram {
  protected:
    void SetUp() override {
        LinkedProgram::SetUp();
        if (IsSkipped()) {
            return;
        }
        auto watch = ToastWatch::start();
        ASSERT_TRUE(watch) << watch.error().message;
        m_toasts.emplace(std::move(*watch));
    }

    // A notification of the demo account from an agent of this name (unique to the test: other tests'
    // programs share the notification daemon), created at CREATED (unset: now).
    void notify_demo_user(const std::string& agent_name, const std::string& message,
                          std::optional<std::chrono::system_clock::time_point> created = std::nullopt) {
        devstack::NotificationSeed seed;
        seed.agent_id = "agent-" + std::to_string(++m_agents);
        seed.agent_name = agent_name;
        seed.message = message;
        seed.created_at = created;
        m_devstack->add_notification(devstack::demo_account().uid, std::move(seed));
    }

    // The tray icon's tooltip as the desktop reads it: the icon's title, which the program keeps equal to it.
    bool wait_for_tooltip(WindowId icon, const std::string& text, std::chrono::milliseconds timeout) {
        const bool shown = wait_until([&] { return m_probe->window_name(icon) == text; }, timeout);
        EXPECT_TRUE(shown) << "the tray says \"" << m_probe->window_name(icon).value_or("(nothing)")
                           << "\", not \"" << text << "\"";
        return shown;
    }

    size_t queries() { return m_devstack->requests(devstack::kRunQuery).size(); }
    // Until the poller has asked the database COUNT times since the program started.
    bool wait_for_queries(size_t count, std::chrono::milliseconds timeout = 45s) {
        return wait_until([&] { return queries() >= count; }, timeout);
    }
    size_t toasts_titled(const std::string& title) {
        const auto titles = m_toasts->titles();
        return static_cast<size_t>(std::count(titles.begin(), titles.end(), title));
    }

    // Unique to this run of the test.
    const std::string m_run = std::to_string(::getpid());
    std::optional<ToastWatch> m_toasts;
    int m_agents = 0;
};

TEST_F(NotifiedProgram, EachNewNotificationIsToastedOnceAndTheTrayCountsTheUnread) {
    const std::string old_title = "Scout " + m_run;
    notify_demo_user(old_title, "Found three new sources.", std::chrono::system_clock::now() - 60s);
    auto program = start_signed_in();
    const auto icon = wait_for_tray_icon(program);
    ASSERT_NE(icon, 0u);

    // The first pass counts what was already there, and toasts none of it.
    ASSERT_TRUE(wait_for_queries(1)) << program.stderr_text();
    ASSERT_TRUE(wait_for_tooltip(icon, "Zelo · 1 unread", 10s)) << program.stderr_text();

    // Markup in a title or message is text.
    const std::string title = "<b>Builder</b> & co " + m_run;
    notify_demo_user(title, "Deploy <i>done</i> & shipped");
    const auto shown = m_toasts->wait_for_toast(title, budget(45s));
    ASSERT_TRUE(shown) << "no toast; stderr:\n" << program.stderr_text();
    EXPECT_EQ(shown->summary, title);
    EXPECT_EQ(shown->body, "Deploy <i>done</i> & shipped");
    EXPECT_EQ(shown->app_name, "Zelo");
    wait_for_tooltip(icon, "Zelo · 2 unread", 10s);

    // A later pass shows nothing again: it toasts only the notification that came after, and a toast of the
    // earlier one again would have reached the daemon before that one.
    const std::string later_title = "Reviewer " + m_run;
    notify_demo_user(later_title, "Checked the deploy.");
    ASSERT_TRUE(m_toasts->wait_for_toast(later_title, budget(45s))) << "no toast; stderr:\n"
                                                                    << program.stderr_text();
    EXPECT_EQ(toasts_titled(title), 1u);
    EXPECT_EQ(toasts_titled(old_title), 0u) << "created before the program first looked";
    EXPECT_EQ(program.stderr_text(), "");
}

TEST_F(NotifiedProgram, APassWithTheServiceGoneIsReportedAndTheNextRecovers) {
    // The stand-ins keep their tokens in a file, so that the session is still good after their restart.
    TempFolder state;
    devstack::Options options;
    options.ports = stand_in_ports();
    options.web_api_key = ZELO_TEST_WEB_API_KEY;
    options.state_file = state.path() / "state.json";
    ASSERT_NO_FATAL_FAILURE(start_stand_ins(options));

    auto program = start_signed_in();
    const auto icon = wait_for_tray_icon(program);
    ASSERT_NE(icon, 0u);
    ASSERT_TRUE(wait_for_queries(1)) << program.stderr_text();

    m_devstack.reset();
    const std::string offline =
        "[zelo] notifications: You're offline, or Zelo can't reach the sign-in service.\n";
    ASSERT_TRUE(wait_until([&] { return program.stderr_text().find(offline) != std::string::npos; }, 45s))
        << program.stderr_text();

    ASSERT_NO_FATAL_FAILURE(start_stand_ins(options));
    const std::string title = "Back online " + m_run;
    notify_demo_user(title, "The stand-ins are back.");
    const auto shown = m_toasts->wait_for_toast(title, budget(45s));
    ASSERT_TRUE(shown) << "no toast after the service came back; stderr:\n" << program.stderr_text();
    EXPECT_EQ(shown->body, "The stand-ins are back.");
    wait_for_tooltip(icon, "Zelo · 1 unread", 10s);
    EXPECT_TRUE(program.is_running());
}

// --- the StatusNotifierItem tray ---------------------------------------------------------------------------

// The program on a desktop whose tray is a StatusNotifierItem host: a watcher and a tray that shows what
// registers with it run for the test (tests/support/sni_host.hpp), beside the session's XEmbed tray. The
// program's icon belongs in the former; the latter is where it goes only while no watcher is there.
class TrayHostProgram : public NotifiedProgram {
  protected:
    void SetUp() override {
        NotifiedProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto host = SniHost::start(*m_probe, budget(30s));
        ASSERT_TRUE(host) << host.error().message;
        m_host.emplace(std::move(*host));
    }

    // The program's entry in the watcher's list once it has registered its one item; empty, with a failure,
    // when it does not.
    std::string wait_for_item(const ChildProcess& program) {
        auto entry = m_host->wait_for_item_of(program.pid(), budget(30s));
        if (!entry) {
            ADD_FAILURE() << "the program registered no item with the watcher; stderr:\n"
                          << program.stderr_text() << m_host->output();
            return {};
        }
        return *entry;
    }

    // The item's ToolTip title once it reads TEXT; whether it came to.
    bool wait_for_item_tooltip(const std::string& entry, const std::string& text,
                               std::chrono::milliseconds timeout) {
        std::string last;
        const bool shown = wait_until(
            [&] {
                auto item = m_host->item(entry);
                last = item ? item->tool_tip.title : item.error().message;
                return last == text;
            },
            timeout);
        EXPECT_TRUE(shown) << "the item's tooltip says \"" << last << "\", not \"" << text << "\"";
        return shown;
    }

    // The program's icons that can be seen in the session's XEmbed tray.
    size_t xembed_icons_shown(const ChildProcess& program) {
        size_t shown = 0;
        for (auto icon : m_probe->find_windows_by_class(
                 "zelo-tray", WindowFilter::of_process(program.pid(), WindowSearch::AnyDepth))) {
            shown += m_probe->is_viewable(icon) ? 1 : 0;
        }
        m_probe->take_errors();
        return shown;
    }

    // Where a screenshot of the tray's bar differs from the bar's own colour, which its first column has:
    // the icons it shows, side by side.
    struct Box {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    static std::optional<Box> icons_box(const Image& bar) {
        if (bar.width == 0 || bar.height == 0) {
            return std::nullopt;
        }
        const auto at = [&](int x, int y) {
            return &bar.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(bar.width) +
                             static_cast<std::size_t>(x)) *
                            3];
        };
        const auto* background = at(0, bar.height / 2);
        int left = bar.width, top = bar.height, right = -1, bottom = -1;
        for (int y = 0; y < bar.height; ++y) {
            for (int x = 0; x < bar.width; ++x) {
                const auto* pixel = at(x, y);
                const bool differs = std::abs(pixel[0] - background[0]) > 24 ||
                                     std::abs(pixel[1] - background[1]) > 24 ||
                                     std::abs(pixel[2] - background[2]) > 24;
                if (differs) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        if (right < 0) {
            return std::nullopt;
        }
        return Box{left, top, right - left + 1, bottom - top + 1};
    }

    // Whether IMAGE holds the program's icon: its cream face and its gold letter, in the numbers a tray icon
    // of 20 to 32 pixels has of them.
    static bool shows_program_icon(const Image& image) {
        return count_pixels_near(image, 0xf8, 0xf0, 0xe0, 16) > 150 &&
               count_pixels_near(image, 0xda, 0xa5, 0x3c, 24) > 10;
    }

    // The tray's bar once the program's icon is painted on it; nullopt, with the last screenshot kept, when
    // it is not.
    std::optional<Image> wait_for_icon_in_tray(const std::string& name_if_not) {
        std::optional<Image> last;
        const bool painted = wait_until(
            [&] {
                auto shot = m_probe->capture(m_host->tray_window());
                if (!shot) {
                    return false;
                }
                last = std::move(*shot);
                return shows_program_icon(*last);
            },
            20s);
        if (!painted) {
            if (last) {
                keep(*last, name_if_not);
            }
            return std::nullopt;
        }
        return last;
    }

    // A click of BUTTON in the middle of the icons on the tray's bar (the program's is the only one).
    void click_icon_in_tray(const Image& bar, int button) {
        auto box = icons_box(bar);
        auto tray = m_probe->geometry(m_host->tray_window());
        ASSERT_TRUE(box && tray);
        click_at(tray->x + box->x + box->width / 2, tray->y + box->y + box->height / 2, button);
    }

    // Pixels of the widest image of the item's IconPixmap that are the icon's opaque cream, read as ARGB32 in
    // network byte order; how many of how many.
    static std::pair<size_t, size_t> cream_in_pixmap(const SniItem& item) {
        const SniPixmap* widest = nullptr;
        for (const auto& pixmap : item.icon_pixmap) {
            if (widest == nullptr || pixmap.width > widest->width) {
                widest = &pixmap;
            }
        }
        if (widest == nullptr || widest->argb.size() != static_cast<size_t>(widest->width) *
                                                            static_cast<size_t>(widest->height) * 4) {
            return {0, 0};
        }
        size_t cream = 0;
        for (size_t i = 0; i < widest->argb.size(); i += 4) {
            const auto* p = &widest->argb[i];
            cream += (p[0] == 0xff && std::abs(p[1] - 0xf8) <= 16 && std::abs(p[2] - 0xf0) <= 16 &&
                      std::abs(p[3] - 0xe0) <= 16)
                         ? 1
                         : 0;
        }
        return {cream, widest->argb.size() / 4};
    }

    std::optional<SniHost> m_host;
};

// The real tray finds the program's item, paints its icon, calls Activate for a left click and opens the
// item's menu for a right click; all the while the program shows nothing in the XEmbed tray.
TEST_F(TrayHostProgram, TheIconInTheTrayShowsTheWindowAndItsMenuQuits) {
    auto program = start();
    // From its start on, a program that finds a watcher goes to it only.
    bool xembed_seen = false;
    std::optional<std::string> registered;
    wait_until(
        [&] {
            xembed_seen = xembed_seen || xembed_icons_shown(program) > 0;
            auto items = m_host->registered_items_of(program.pid());
            if (items && items->size() == 1) {
                registered = items->front();
            }
            return registered.has_value();
        },
        30s);
    ASSERT_TRUE(registered) << "the program registered no item with the watcher; stderr:\n"
                            << program.stderr_text() << m_host->output();
    const auto entry = *registered;
    const auto window = wait_for_main_window(program);
    ASSERT_NE(window, 0u);

    auto item = m_host->item(entry);
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(item->category, "ApplicationStatus");
    EXPECT_EQ(item->id, "zelo-tray");
    EXPECT_EQ(item->title, "Zelo");
    EXPECT_EQ(item->tool_tip.title, "Zelo");
    EXPECT_FALSE(item->item_is_menu) << "a tray would open the menu on a left click";
    EXPECT_EQ(item->menu, "/MenuBar");
    const auto [cream, pixels] = cream_in_pixmap(*item);
    EXPECT_GT(cream * 4, pixels)
        << cream << " of " << pixels
        << " pixels of the icon are its cream when read as ARGB32 in network byte order";

    const auto bar = wait_for_icon_in_tray("sni-tray-not-painted.png");
    ASSERT_TRUE(bar) << "the tray did not paint the program's icon; tray:\n" << m_host->output();
    keep(*bar, "sni-tray-icon.png");
    auto box = icons_box(*bar);
    ASSERT_TRUE(box);
    EXPECT_LE(box->width, 40) << "more than one icon in the tray";

    // A left click on the icon: the tray calls Activate, which shows the hidden window.
    ASSERT_TRUE(m_probe->send_close_request(window));
    ASSERT_TRUE(wait_until([&] { return !m_probe->is_viewable(window); }));
    click_icon_in_tray(*bar, 1);
    EXPECT_TRUE(wait_until([&] { return m_probe->is_viewable(window); }))
        << "a left click did not show the window";

    // The menu: "Open Zelo" shows the window too.
    auto layout = m_host->menu_layout(entry, item->menu);
    ASSERT_TRUE(layout) << layout.error().message;
    EXPECT_EQ(layout->id, 0);
    ASSERT_EQ(layout->children.size(), 2u);
    EXPECT_EQ(layout->children[0].label, "Open Zelo");
    EXPECT_EQ(layout->children[1].label, "Quit Zelo");
    ASSERT_TRUE(m_probe->send_close_request(window));
    ASSERT_TRUE(wait_until([&] { return !m_probe->is_viewable(window); }));
    auto opened = m_host->click_menu_entry(entry, item->menu, layout->children[0].id);
    EXPECT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(wait_until([&] { return m_probe->is_viewable(window); }))
        << "\"Open Zelo\" did not show the window";
    EXPECT_FALSE(xembed_seen || xembed_icons_shown(program) > 0) << "an icon in the XEmbed tray too";

    // A right click opens the tray's menu made from the item's; its second entry, "Quit Zelo", ends the
    // program with 0.
    auto before = m_probe->top_level_windows();
    click_icon_in_tray(*bar, 3);
    auto menu = wait_for_new_window(m_host->tray_pid(), before);
    ASSERT_TRUE(menu) << "a right click opened no menu; tray:\n" << m_host->output();
    std::optional<WindowGeometry> geometry;
    // The tray fills its menu once it has read the layout: two entries make it taller than one line.
    EXPECT_TRUE(wait_until([&] {
        geometry = m_probe->geometry(*menu);
        return geometry && geometry->height > 40;
    })) << "the tray's menu stayed empty";
    if (auto shot = m_probe->capture(*menu)) {
        keep(*shot, "sni-tray-menu.png");
    }
    ASSERT_TRUE(geometry);
    click_at(geometry->x + geometry->width / 2, geometry->y + geometry->height * 3 / 4, 1);
    EXPECT_EQ(program.wait_for_exit(budget(15s)), 0) << "Quit Zelo did not end the program; stderr:\n"
                                                     << program.stderr_text();
    EXPECT_EQ(program.stderr_text(), "");
}

// The unread count reaches the item's tooltip with its change signals. When the watcher goes away, the icon
// moves to the XEmbed tray after a grace and keeps the count; a new watcher gets the item again and the
// XEmbed icon goes, so exactly one icon is left.
TEST_F(TrayHostProgram, TheTooltipCountsTheUnreadAndANewWatcherGetsTheIconBack) {
    auto program = start_signed_in();
    const auto entry = wait_for_item(program);
    ASSERT_FALSE(entry.empty());
    ASSERT_TRUE(wait_for_queries(1)) << program.stderr_text();
    ASSERT_TRUE(wait_for_item_tooltip(entry, "Zelo", 10s));

    for (int i = 0; i < 3; ++i) {
        notify_demo_user("Tray " + std::to_string(i) + " " + m_run, "Unread.");
    }
    ASSERT_TRUE(wait_for_item_tooltip(entry, "Zelo · 3 unread", 45s)) << program.stderr_text();
    auto item = m_host->item(entry);
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(item->title, "Zelo · 3 unread");
    for (const char* signal : {"NewToolTip", "NewTitle"}) {
        auto sent = m_host->signals_from(entry, signal);
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_GE(*sent, 1u) << "no " << signal << " signal: a tray would keep the old text";
    }
    EXPECT_EQ(xembed_icons_shown(program), 0u) << "an icon in the XEmbed tray while the watcher is up";

    // The watcher ends: after its grace the program shows its icon in the XEmbed tray, with the count.
    auto stopped = m_host->stop_watcher(budget(10s));
    ASSERT_TRUE(stopped) << stopped.error().message;
    const auto icon = wait_for_tray_icon(program);
    ASSERT_NE(icon, 0u);
    wait_for_tooltip(icon, "Zelo · 3 unread", 10s);

    // A new watcher: the item registers with it, and the XEmbed icon goes.
    auto started = m_host->start_watcher(budget(20s));
    ASSERT_TRUE(started) << started.error().message;
    const auto again = wait_for_item(program);
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(wait_until([&] { return xembed_icons_shown(program) == 0; }))
        << "the XEmbed icon stayed beside the registered item";
    wait_for_item_tooltip(again, "Zelo · 3 unread", 10s);

    // The tray registers only with the watcher it found at its start, and keeps painting what it showed
    // before: a new one shows exactly what the new watcher lists.
    auto restarted = m_host->restart_tray(*m_probe, budget(20s));
    ASSERT_TRUE(restarted) << restarted.error().message;
    const auto bar = wait_for_icon_in_tray("sni-tray-not-painted-again.png");
    ASSERT_TRUE(bar) << "the new tray did not paint the program's icon; tray:\n" << m_host->output();
    keep(*bar, "sni-tray-icon-after-new-watcher.png");
    auto box = icons_box(*bar);
    ASSERT_TRUE(box);
    EXPECT_LE(box->width, 40) << "more than one icon in the tray";
    auto items = m_host->registered_items_of(program.pid());
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(items->size(), 1u);
    EXPECT_EQ(xembed_icons_shown(program), 0u);
    EXPECT_TRUE(program.is_running());
    EXPECT_EQ(program.stderr_text(), "");
}

// --- Google sign-in
// ------------------------------------------------------------------------------------------

// A dashboard page whose one link, to HREF, sits at the right edge, 100 px down, where kColumnX clicks.
std::string file_link_page(const std::string& href) {
    return "<!DOCTYPE html><title>Files</title><body style='margin:0'><a href='" + href +
           "' style='position:fixed;right:0;top:100px;width:140px;height:50px;display:block'>file</a></body>";
}

class DownloadingProgram : public NotifiedProgram {
  protected:
    std::filesystem::path downloads() const { return m_home.home() / "Downloads"; }

    static std::string file_text(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The program on file_link_page(HREF), once the user has clicked the link there; MAIN as for
    // start_on_page.
    ChildProcess start_and_click(const std::string& href, WindowId& main) {
        auto program = start_on_page(file_link_page(href), main);
        if (main != 0) {
            click_in_page(main, kColumnX, 125);
        }
        return program;
    }

    // The names in the Downloads folder, sorted.
    std::vector<std::string> downloaded_names() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(downloads(), error)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The report lands beside the user's two earlier copies under the first free name, the toast says so, and
// the dashboard page stays the one to reopen.
TEST_F(DownloadingProgram, ADashboardFileIsSavedUnderAFreeNameAndAnnounced) {
    std::filesystem::create_directories(downloads());
    std::ofstream(downloads() / "report.pdf") << "first copy";
    std::ofstream(downloads() / "report (2).pdf") << "second copy";
    WindowId main = 0;
    auto program = start_and_click("/files/report.pdf", main);
    ASSERT_NE(main, 0u);
    const auto shown = m_toasts->wait_for_toast("Downloaded", budget(30s), "report (3).pdf");
    ASSERT_TRUE(shown) << "no toast; stderr:\n" << program.stderr_text();
    EXPECT_EQ(shown->body, "report (3).pdf is in your Downloads folder.");
    EXPECT_EQ(file_text(downloads() / "report (3).pdf"), devstack::dashboard_file("report.pdf")->bytes);
    EXPECT_EQ(file_text(downloads() / "report.pdf"), "first copy");
    EXPECT_EQ(file_text(downloads() / "report (2).pdf"), "second copy");
    EXPECT_EQ(downloaded_names(),
              (std::vector<std::string>{"report (2).pdf", "report (3).pdf", "report.pdf"}));
    // A restart reopens the page the link was on, not the file.
    const std::string settings = file_text(settings_file());
    EXPECT_EQ(settings.find("/files/"), std::string::npos) << settings;
    EXPECT_NE(settings.find(m_devstack->dashboard_origin() + "/"), std::string::npos) << settings;
    EXPECT_EQ(main_windows(program).size(), 1u);
    EXPECT_EQ(program.stderr_text(), "");
}

// A server that drops the connection midway: the toast says the file did not finish, and no partial file is
// left under its name or beside it.
TEST_F(DownloadingProgram, AFileCutShortIsReportedAndNotKept) {
    devstack::Reply cut{200, devstack::dashboard_file("report.pdf")->bytes, "application/octet-stream"};
    cut.hang_up_after_bytes = 200;
    m_devstack->fail_next(devstack::kFile, cut);
    WindowId main = 0;
    auto program = start_and_click("/files/report.pdf", main);
    ASSERT_NE(main, 0u);
    const auto shown = m_toasts->wait_for_toast("Download failed", budget(30s), "report.pdf");
    ASSERT_TRUE(shown) << "no toast; stderr:\n" << program.stderr_text();
    EXPECT_EQ(shown->body, "report.pdf did not finish.");
    EXPECT_EQ(downloaded_names(), std::vector<std::string>{});
    EXPECT_EQ(m_devstack->requests(devstack::kFile).size(), 1u);
    EXPECT_EQ(program.stderr_text(), "");
}

// Quitting while a file is still arriving: the engine drops what it had written (the file under its name and
// the data beside it) as the program ends, so no partial file is left.
TEST_F(DownloadingProgram, QuittingDuringADownloadLeavesNoPartialFile) {
    test::TestServer files;
    files.on("GET", "/slow.bin").reply_paused_midway(200, std::string(100000, 'z'), 1000, 60s);
    WindowId main = 0;
    auto program = start_and_click(files.url("/slow.bin"), main);
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(downloads() / "slow.bin.wkdownload"); }, 20s))
        << "the download did not begin; stderr:\n"
        << program.stderr_text();

    quit_through_tray_menu(program);
    EXPECT_EQ(program.wait_for_exit(budget(15s)), 0) << program.stderr_text();
    EXPECT_EQ(downloaded_names(), std::vector<std::string>{});
}

// With no Downloads folder to be had, files go to the home folder, where a page must not be able to write one
// of the user's hidden settings files: another server's ".bash_profile" is saved as "bash_profile". (The
// engine's own suggestion drops the dot already; the program's name from the URL does so too, see the unit
// tests.)
TEST_F(DownloadingProgram, APageCannotWriteAHiddenFileIntoTheHomeFolder) {
    std::ofstream(downloads()) << "a file where the Downloads folder would be";
    test::TestServer outsider;
    outsider.on("GET", "/.bash_profile").reply(200, "echo from a web page\n", "application/octet-stream");
    WindowId main = 0;
    auto program = start_and_click(outsider.url("/.bash_profile"), main);
    ASSERT_NE(main, 0u);

    const auto shown = m_toasts->wait_for_toast("Downloaded", budget(30s), "bash_profile");
    ASSERT_TRUE(shown) << "no toast; stderr:\n" << program.stderr_text();
    EXPECT_EQ(shown->body, "bash_profile is in your Downloads folder.");
    EXPECT_EQ(file_text(m_home.home() / "bash_profile"), "echo from a web page\n");
    EXPECT_FALSE(std::filesystem::exists(m_home.home() / ".bash_profile"));
    EXPECT_EQ(program.stderr_text(), "");
}

// The program on a desktop whose browser is the fake handler: the test reads the authorization URL the
// program opened and plays the user at Google's stand-in, as the browser would show it.
class GoogleProgram : public LinkedProgram {
  protected:
    // A copy of the program in a folder named WindowsApps, where a packaged install lies.
    std::string packaged_copy() {
        const auto folder = m_home.root() / "Program Files" / "WindowsApps" / "Zelo_0.3.0_x64";
        std::filesystem::create_directories(folder);
        const auto copy = folder / "zelo";
        if (!std::filesystem::exists(copy)) {
            std::error_code linked;
            std::filesystem::create_hard_link(ZELO_BINARY, copy, linked);
            if (linked) {
                std::filesystem::copy_file(ZELO_BINARY, copy);
            }
        }
        return copy.string();
    }

    // The redirect scheme: the installed-app client's identifier with its dot-separated labels reversed.
    static std::string redirect_scheme() {
        std::vector<std::string> labels;
        std::stringstream id(ZELO_TEST_OAUTH_INSTALLED_CLIENT_ID);
        for (std::string label; std::getline(id, label, '.');) {
            labels.insert(labels.begin(), label);
        }
        std::string scheme;
        for (const auto& label : labels) {
            scheme += (scheme.empty() ? "" : ".") + label;
        }
        return scheme;
    }

    // Presses "Continue with Google", the page's first control, as a keyboard user does, and returns the URL
    // the browser was asked to open (empty, with a failure, when none was).
    std::string continue_with_google(WindowId window, const ChildProcess& program,
                                     const FakeHandlerHome& browser) {
        send_keys(window, {{"key", "--clearmodifiers", "Tab"}, {"key", "Return"}});
        std::string url;
        wait_until(
            [&] {
                const auto handled = browser.handled();
                url = handled.substr(0, handled.find('\n'));
                return !url.empty();
            },
            20s);
        if (url.empty()) {
            ADD_FAILURE() << "the browser was not opened; stderr:\n" << program.stderr_text();
        }
        return url;
    }

    std::string authorization_start(const std::string& client_id) {
        return m_devstack->google_origin() + "/o/oauth2/v2/auth?client_id=" + client_id + "&redirect_uri=";
    }
};

TEST_F(GoogleProgram, APackagedInstallSignsInThroughTheLoopbackReceiver) {
    FakeHandlerHome browser(m_home);
    auto program = start({}, packaged_copy());
    auto window = wait_for_sign_in_page(program);
    ASSERT_NE(window, 0u);

    const auto url = continue_with_google(window, program, browser);
    // The desktop client, sent back to the receiver's port on 127.0.0.1, with a state.
    ASSERT_TRUE(
        url.starts_with(authorization_start(ZELO_TEST_OAUTH_DESKTOP_CLIENT_ID) + "http%3A%2F%2F127.0.0.1%3A"))
        << url;
    EXPECT_NE(url.find("&prompt=select_account&state="), std::string::npos) << url;

    const auto demo = devstack::demo_account();
    const auto back = answer_google_chooser(url, demo.email);
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(back->starts_with("http://127.0.0.1:")) << *back;
    const auto page = fetch_raw(*back);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->size(), 383u) << *page;
    EXPECT_NE(page->find("<h1 style=\"font-weight:600\">Signed in to Zelo</h1>"), std::string::npos) << *page;

    ASSERT_TRUE(wait_for_signed_in_dashboard(demo.email)) << "stderr:\n" << program.stderr_text();
    if (auto shot = m_probe->capture(window)) {
        keep(*shot, "dashboard-after-google-loopback.png");
    }
    auto stored = account::read_stored_session(stored_session_text());
    ASSERT_TRUE(stored) << "nothing readable was stored";
    EXPECT_EQ(stored->email, demo.email);
    // The receiver has finished: its port refuses the next browser.
    EXPECT_TRUE(wait_until([&] { return !fetch_raw(*back); }, 10s));
    EXPECT_EQ(program.stderr_text(), "");
    expect_no_secret(program.stderr_text(), *stored);
}

TEST_F(GoogleProgram, AnOrdinaryInstallSignsInThroughTheRedirectLink) {
    FakeHandlerHome browser(m_home);
    auto program = start();
    auto window = wait_for_sign_in_page(program);
    ASSERT_NE(window, 0u);

    const auto url = continue_with_google(window, program, browser);
    // The installed-app client, sent back on the redirect scheme, without a state.
    // (The scheme's letters, digits, dots and hyphens stay as they are in a form-encoded value.)
    ASSERT_TRUE(url.starts_with(authorization_start(ZELO_TEST_OAUTH_INSTALLED_CLIENT_ID) + redirect_scheme() +
                                "%3A%2Foauth2redirect&response_type=code&scope=openid+email+profile"))
        << url;
    EXPECT_EQ(url.find("state="), std::string::npos) << url;

    const auto demo = devstack::demo_account();
    const auto back = answer_google_chooser(url, demo.email);
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(back->starts_with(redirect_scheme() + ":/oauth2redirect?")) << *back;
    // The browser hands the link to the desktop, which starts the program with it.
    hand_over(*back);

    ASSERT_TRUE(wait_for_signed_in_dashboard(demo.email)) << "stderr:\n" << program.stderr_text();
    auto stored = account::read_stored_session(stored_session_text());
    ASSERT_TRUE(stored) << "nothing readable was stored";
    EXPECT_EQ(stored->email, demo.email);
    EXPECT_EQ(program.stderr_text(), "");
}

// Cancelling at Google ends the wait on the sign-in page, whichever way the answer comes back.
TEST_F(GoogleProgram, ACancelledSignInIsShownOnTheSignInPage) {
    const std::string line = "[zelo] Google sign-in failed: Google sign-in was cancelled.\n";
    for (const bool packaged : {true, false}) {
        SCOPED_TRACE(packaged ? "packaged" : "ordinary");
        FakeHandlerHome browser(m_home);
        std::filesystem::remove(browser.received);
        auto program = packaged ? start({}, packaged_copy()) : start();
        auto window = wait_for_sign_in_page(program);
        ASSERT_NE(window, 0u);

        const auto url = continue_with_google(window, program, browser);
        ASSERT_FALSE(url.empty());
        const auto back = answer_google_chooser(url, std::nullopt);
        ASSERT_TRUE(back) << back.error();
        EXPECT_NE(back->find("error=access_denied"), std::string::npos) << *back;
        if (packaged) {
            const auto page = fetch_raw(*back);
            ASSERT_TRUE(page) << page.error();
            EXPECT_EQ(page->size(), 397u) << *page;
            EXPECT_NE(page->find("<title>Zelo sign-in did not finish</title>"), std::string::npos) << *page;
        } else {
            hand_over(*back);
        }

        const auto shot = wait_for_error_line(window);
        EXPECT_TRUE(shot && shows_error_line(*shot)) << "no error line on the sign-in page";
        if (shot) {
            keep(*shot, packaged ? "google-cancelled-loopback.png" : "google-cancelled-link.png");
        }
        EXPECT_TRUE(wait_until([&] { return program.stderr_text() == line; }, 10s)) << program.stderr_text();
        EXPECT_TRUE(m_devstack->requests(devstack::kGoogleToken).empty());
        program.send_signal(SIGKILL);
        program.wait_for_exit(10s);
    }
}

TEST_F(GoogleProgram, ACodeWithNothingPendingIsShownOnTheSignInPage) {
    auto program = start();
    auto window = wait_for_sign_in_page(program);
    ASSERT_NE(window, 0u);

    hand_over(redirect_scheme() + ":/oauth2redirect?code=4/0Anobody-asked&scope=email");

    const auto shot = wait_for_error_line(window);
    EXPECT_TRUE(shot && shows_error_line(*shot)) << "no error line on the sign-in page";
    const std::string line = "[zelo] Google sign-in failed: No Google sign-in was waiting for that answer.\n";
    EXPECT_TRUE(wait_until([&] { return program.stderr_text() == line; }, 10s)) << program.stderr_text();
    EXPECT_TRUE(m_devstack->requests(devstack::kGoogleToken).empty());
}

// --- updates
// ------------------------------------------------------------------------------------------------

// The program as an installed copy of its own (an update replaces the program's file, which must not be the
// one the build made), built so that its update task's waits pass 20 times faster: the first check comes a
// second after start. The update server is the stand-in on the deployment's port; a newer version's package
// is the same program linked as ZELO_NEXT_VERSION.
class UpdatedProgram : public SignedInProgram {
  protected:
    void SetUp() override {
        SignedInProgram::SetUp();
        if (IsSkipped()) {
            return;
        }
        auto watch = ToastWatch::start();
        ASSERT_TRUE(watch) << watch.error().message;
        m_toasts.emplace(std::move(*watch));
    }

    // A fresh copy of the quick-clock program in FOLDER (under the test's home), as a user's install.
    std::filesystem::path install_copy(const std::filesystem::path& folder = "opt/zelo") {
        const auto target = m_home.root() / folder;
        std::filesystem::create_directories(target);
        const auto copy = target / "zelo";
        std::filesystem::remove(copy);
        std::filesystem::copy_file(ZELO_QUICK_CLOCK_BINARY, copy);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
        return copy;
    }

    void offer(std::string version, devstack::UpdateSigning signing = devstack::UpdateSigning::Prehashed,
               bool package_missing = false) {
        devstack::UpdateRelease release;
        release.version = std::move(version);
        release.package_file = ZELO_QUICK_CLOCK_NEXT_BINARY;
        release.signing = signing;
        release.package_missing = package_missing;
        const auto set = m_devstack->set_update_release(release);
        ASSERT_TRUE(set) << set.error();
    }

    std::vector<devstack::SeenRequest> manifest_requests() {
        return m_devstack->requests(devstack::kUpdateManifest);
    }
    // Until a program running VERSION has asked for the manifest.
    bool wait_for_check_by(const std::string& version, std::chrono::milliseconds timeout = 30s) {
        return wait_until(
            [&] {
                const auto seen = manifest_requests();
                return std::any_of(seen.begin(), seen.end(), [&](const auto& request) {
                    return request.user_agent == "ZeloWindows/" + version;
                });
            },
            timeout);
    }

    size_t update_toasts() {
        const auto titles = m_toasts->titles();
        return static_cast<size_t>(std::count(titles.begin(), titles.end(), "Zelo update"));
    }

    // The names in the copy's folder: an update leaves nothing beside the program.
    static std::vector<std::string> folder_names(const std::filesystem::path& program) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(program.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The children of PID that have ended and were never reaped.
    static std::vector<std::string> zombie_children(pid_t pid) {
        std::vector<std::string> zombies;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const auto stat = file_bytes(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream rest(stat.substr(close + 1));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == pid && state == 'Z') {
                zombies.push_back(stat.substr(0, close + 1));
            }
        }
        return zombies;
    }

    std::optional<ToastWatch> m_toasts;
};

TEST_F(UpdatedProgram, ANewerSignedVersionIsAnnouncedInstalledAndRunInPlace) {
    const std::string next = ZELO_NEXT_VERSION;
    offer(next);
    const auto copy = install_copy();
    auto program = start({}, copy.string());
    ASSERT_NE(wait_for_sign_in_page(program), 0u);

    const auto toast = m_toasts->wait_for_toast("Zelo update", budget(30s));
    ASSERT_TRUE(toast) << "no update toast; stderr:\n" << program.stderr_text();
    EXPECT_EQ(toast->body,
              "Zelo " + next + " is ready (you have 0.3.0). It installs in the background and reopens.");
    EXPECT_EQ(toast->app_name, "Zelo");

    // The same process now runs the new version: it asks for the manifest as that version, finds nothing
    // newer and shows its window again.
    ASSERT_TRUE(wait_for_check_by(next, 60s)) << "the new version never ran; stderr:\n"
                                              << program.stderr_text();
    EXPECT_TRUE(program.is_running());
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe"), copy);
    EXPECT_NE(wait_for_main_window(program), 0u);
    EXPECT_TRUE(file_bytes(copy) == file_bytes(ZELO_QUICK_CLOCK_NEXT_BINARY))
        << "the package was not installed";
    EXPECT_EQ(folder_names(copy), std::vector<std::string>{"zelo"});
    EXPECT_EQ(m_devstack->requests(devstack::kUpdatePackage).size(), 1u);
    // Finding nothing newer, the new version says nothing and asks again only hours later.
    pause_without_a_marker(2s);
    EXPECT_EQ(update_toasts(), 1u) << "the new version announced itself";
    // The old program's engine processes ended with it, rather than waiting as zombies of the new one.
    EXPECT_EQ(zombie_children(program.pid()), std::vector<std::string>{});
    EXPECT_EQ(program.stderr_text(), "");
}

TEST_F(UpdatedProgram, TheSameOrAnOlderVersionChangesNothing) {
    const auto original = file_bytes(ZELO_QUICK_CLOCK_BINARY);
    for (const char* version : {"0.3.0", "0.2.9", "0.3.0-rc.1"}) {
        SCOPED_TRACE(version);
        offer(version);
        const auto asked = manifest_requests().size();
        const auto copy = install_copy();
        auto program = start({}, copy.string());
        ASSERT_NE(wait_for_sign_in_page(program), 0u);
        ASSERT_TRUE(wait_until([&] { return manifest_requests().size() > asked; }, 30s))
            << program.stderr_text();

        // Finding nothing newer, the update task says nothing and asks again only hours later.
        pause_without_a_marker(3s);
        EXPECT_EQ(update_toasts(), 0u);
        EXPECT_TRUE(m_devstack->requests(devstack::kUpdatePackage).empty());
        EXPECT_TRUE(program.is_running());
        EXPECT_TRUE(file_bytes(copy) == original);
        EXPECT_EQ(program.stderr_text(), "");
        program.send_signal(SIGKILL);
        program.wait_for_exit(10s);
    }
}

TEST_F(UpdatedProgram, APackageThatFailsIsAnnouncedThenRefusedAndTheOldProgramRunsOn) {
    struct Case {
        const char* name;
        devstack::UpdateSigning signing;
        bool package_missing;
        std::string reason;  // a part of the failure's text
    };
    const Case cases[] = {
        {"tampered package", devstack::UpdateSigning::Tampered, false, "signature"},
        {"another key", devstack::UpdateSigning::OtherKey, false, "key"},
        {"package not found", devstack::UpdateSigning::Prehashed, true,
         "Download request failed with status: 404"},
    };
    const auto original = file_bytes(ZELO_QUICK_CLOCK_BINARY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(ZELO_NEXT_VERSION, c.signing, c.package_missing);
        const auto toasts = update_toasts();
        const auto copy = install_copy();
        auto program = start({}, copy.string());
        const auto window = wait_for_sign_in_page(program);
        ASSERT_NE(window, 0u);

        const std::string line = "[zelo] update install failed: ";
        ASSERT_TRUE(wait_until([&] { return program.stderr_text().find(line) != std::string::npos; }, 30s))
            << program.stderr_text();
        const auto written = program.stderr_text();
        EXPECT_TRUE(written.starts_with(line) && written.ends_with("\n") &&
                    written.find('\n') == written.size() - 1)
            << "one line: " << written;
        EXPECT_NE(written.find(c.reason), std::string::npos) << written;
        EXPECT_EQ(update_toasts(), toasts + 1) << "announced before the download";

        // Nothing of the package is left, and the program that runs is the one that was installed.
        EXPECT_TRUE(file_bytes(copy) == original);
        EXPECT_EQ(folder_names(copy), std::vector<std::string>{"zelo"});
        EXPECT_FALSE(wait_for_check_by(ZELO_NEXT_VERSION, 2s));
        EXPECT_TRUE(program.is_running());
        EXPECT_TRUE(m_probe->is_mapped(window));
        program.send_signal(SIGKILL);
        program.wait_for_exit(10s);
    }
}

TEST_F(UpdatedProgram, NoUpdateTaskWhenTurnedOffOrInAPackagedInstall) {
    offer(ZELO_NEXT_VERSION);
    struct Case {
        const char* name;
        std::optional<std::string> no_update;  // the variable's value; unset: not in the environment
        std::filesystem::path folder;
    };
    const Case cases[] = {
        {"variable set to nothing", "", "opt/zelo"},
        {"variable set", "1", "opt/zelo"},
        {"packaged install", std::nullopt, "Program Files/WindowsApps/Zelo_0.3.0_x64"},
    };
    const auto environment = m_environment;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_environment = environment;
        if (c.no_update) {
            set_environment_variable(m_environment, "ZELO_NO_UPDATE", *c.no_update);
        }
        const auto copy = install_copy(c.folder);
        auto program = start({}, copy.string());
        ASSERT_NE(wait_for_sign_in_page(program), 0u);
        // The quick clock's first check would come one second after the start; without an update task
        // nothing marks that moment.
        pause_without_a_marker(4s);
        EXPECT_TRUE(manifest_requests().empty());
        EXPECT_EQ(update_toasts(), 0u);
        EXPECT_EQ(program.stderr_text(), "");
        program.send_signal(SIGKILL);
        program.wait_for_exit(10s);
    }
}

// --- a Wayland session ------------------------------------------------------------------------------------

// The program as a Wayland client: its windows in a weston of the test's own
// (tests/support/weston_session.hpp), with no DISPLAY to fall back to; toasts, the keyring and the tray on
// the session's bus, where a StatusNotifierItem watcher stands in for the tray of a Wayland desktop. What the
// test sees is what the compositor shows (its screenshots and scene graph) and what the bus says.
// A weston of the test's own on BACKEND, with ENVIRONMENT made its client's. The update task stays off: its
// first check, 20 s after the start, would find no update server in a test without the stand-ins and say
// so, which has nothing to do with the session the program runs in.
Expected<WestonSession, WestonError> wayland_desktop_for(Environment& environment, WestonBackend backend) {
    auto weston = WestonSession::start(1600, 1000, budget(20s), backend);
    if (weston) {
        weston->make_wayland_client(environment);
        set_environment_variable(environment, "ZELO_NO_UPDATE", "1");
    }
    return weston;
}

class WaylandProgram : public Program {
  protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ZELO_REQUIRE_TEST_DESKTOP(Session);
        auto weston = wayland_desktop_for(m_environment, backend());
        ASSERT_TRUE(weston) << weston.error().message;
        m_weston.emplace(std::move(*weston));
    }

    virtual WestonBackend backend() const { return WestonBackend::X11Window; }

    // The program's shown top-level windows titled Zelo, as the compositor's scene graph lists them.
    std::vector<ToplevelWindow> shown_windows(const ChildProcess& program) {
        auto windows = m_weston->toplevel_windows(budget(10s));
        if (!windows) {
            ADD_FAILURE() << windows.error().message;
            return {};
        }
        std::vector<ToplevelWindow> shown;
        std::copy_if(windows->begin(), windows->end(), std::back_inserter(shown),
                     [&](const ToplevelWindow& window) {
                         return window.pid == program.pid() && window.title == "Zelo";
                     });
        return shown;
    }

    // Polls the compositor's screenshots until the sign-in page has painted (gold button, page background)
    // or time runs out; the last screenshot is kept when it has not.
    std::optional<Image> wait_for_painted_output(const ChildProcess& program) {
        const auto deadline = std::chrono::steady_clock::now() + budget(40s);
        std::optional<Image> last;
        std::string failure;
        while (std::chrono::steady_clock::now() < deadline) {
            auto shot = m_weston->screenshot(budget(10s));
            if (!shot) {
                failure = shot.error().message;
            } else {
                last = std::move(*shot);
                if (count_pixels_near(*last, kGold.r, kGold.g, kGold.b, 6) > 5000 &&
                    count_pixels_near(*last, kCreamLight.r, kCreamLight.g, kCreamLight.b, 6) > 20000) {
                    return last;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        if (last) {
            keep(*last, "wayland-not-painted.png");
        }
        ADD_FAILURE() << "the compositor never showed the painted sign-in page"
                      << (failure.empty() ? "" : "; the last screenshot failed: " + failure) << "; stderr:\n"
                      << program.stderr_text() << "weston:\n"
                      << m_weston->log_text();
        return std::nullopt;
    }

    // The watcher's items whose bus name belongs to PROGRAM, once there is one or time runs out.
    std::vector<std::string> wait_for_tray_items(SniHost& watcher, const ChildProcess& program) {
        std::vector<std::string> found;
        wait_until(
            [&] {
                auto items = watcher.registered_items_of(program.pid());
                EXPECT_TRUE(items) << items.error().message;
                found = items.value_or(std::vector<std::string>{});
                return !items || !found.empty();
            },
            20s);
        return found;
    }

    // Where the close button lies from the top-right corner of the window's surface: at the right end of the
    // title bar that GTK draws itself under Wayland, inside the shadow it draws around the window. Measured
    // on the first showing, which tells the compositor the window's opaque area; GTK does not tell it again
    // when the window is shown once more, but the shadow stays as it was.
    struct CloseButton {
        int from_right = 0;
        int from_top = 0;
    };
    static std::optional<CloseButton> find_close_button(const ToplevelWindow& window) {
        if (!window.opaque) {
            return std::nullopt;
        }
        constexpr int kTitleBarMiddle = 18;  // Adwaita's title bar is 37 pixels high, its buttons square
        return CloseButton{window.area.right - (window.opaque->right - kTitleBarMiddle),
                           window.opaque->top + kTitleBarMiddle - window.area.top};
    }
    // A click on the close button: the close request a user makes.
    void click_close_button(const ToplevelWindow& window, const CloseButton& button) {
        auto clicked =
            m_weston->click(window.area.right - button.from_right, window.area.top + button.from_top, 1);
        ASSERT_TRUE(clicked) << clicked.error().message;
    }

    std::optional<WestonSession> m_weston;
};

// The sign-in page paints in the compositor, the tray item is registered with the watcher under the program's
// bus name, closing hides the window, and a later start hands over, ends with 0 and brings the window back.
TEST_F(WaylandProgram, ShowsTheSignInPageRegistersItsTrayItemAndASecondStartBringsTheWindowBack) {
    auto watcher = SniHost::start_watcher_only(budget(15s));
    ASSERT_TRUE(watcher) << watcher.error().message;
    auto program = start();

    auto painted = wait_for_painted_output(program);
    ASSERT_TRUE(painted);
    keep(*painted, "wayland-sign-in.png");
    auto shown = shown_windows(program);
    ASSERT_EQ(shown.size(), 1u);
    const auto close_button = find_close_button(shown.front());
    ASSERT_TRUE(close_button) << "the compositor knows no opaque area of the window";
    // The window's inside as the program asks for it, below the title bar GTK draws on the client side.
    EXPECT_EQ(shown.front().opaque->right - shown.front().opaque->left, 1280);
    // A Wayland client has no X window: nothing of it may have reached the test desktop's X server.
    EXPECT_TRUE(m_probe->find_windows_by_name("Zelo", WindowFilter::of_process(program.pid())).empty());

    // Each later start, without and with a link, finds the window hidden, hands over, ends with 0 and the
    // instance shows the window again; the link reaches the instance, which cannot open it signed out.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, std::vector<std::string>{"zeloai://open"}}) {
        SCOPED_TRACE(args.size());
        click_close_button(shown.front(), *close_button);
        if (!wait_until([&] { return shown_windows(program).empty(); })) {
            if (auto shot = m_weston->screenshot(budget(10s))) {
                keep(*shot, "wayland-close-failed.png");
            }
            FAIL() << "closing did not hide the window";
        }
        auto later = start(args);
        EXPECT_EQ(later.wait_for_exit(budget(15s)), 0) << later.stderr_text();
        EXPECT_EQ(later.stderr_text(), "") << "a later start that the instance took over has nothing to say";
        ASSERT_TRUE(wait_until([&] {
            shown = shown_windows(program);
            return shown.size() == 1;
        })) << "the window did not come back";
    }
    auto again = wait_for_painted_output(program);
    ASSERT_TRUE(again);
    keep(*again, "wayland-sign-in-again.png");

    const auto items = wait_for_tray_items(*watcher, program);
    ASSERT_EQ(items.size(), 1u) << "the watcher holds no single item of the program's; watcher:\n"
                                << watcher->output() << "stderr:\n"
                                << program.stderr_text();
    EXPECT_EQ(items.front().rfind("org.kde.StatusNotifierItem-" + std::to_string(program.pid()) + "-", 0), 0u)
        << items.front();
    EXPECT_TRUE(program.is_running());
    EXPECT_EQ(program.stderr_text(), "[zelo] could not open the dashboard: Not signed in.\n");
}

// A Wayland desktop without a StatusNotifierItem host has no tray at all: the program says so once, with the
// way back to its window, and still takes later starts over; a watcher that comes later gets its item.
TEST_F(WaylandProgram, WithoutATrayWatcherItSaysOnceThatThereIsNoTrayIconUntilOneStarts) {
    const std::string no_tray =
        "[zelo] no tray icon: this desktop shows tray icons only through a StatusNotifierItem host, and none "
        "is "
        "running; start Zelo again to bring its window back\n";
    auto program = start();
    ASSERT_TRUE(wait_for_painted_output(program));
    ASSERT_TRUE(wait_until([&] { return program.stderr_text() == no_tray; }, 20s)) << "stderr:\n"
                                                                                   << program.stderr_text();

    auto later = start();
    EXPECT_EQ(later.wait_for_exit(budget(15s)), 0) << later.stderr_text();
    EXPECT_EQ(later.stderr_text(), "");

    auto watcher = SniHost::start_watcher_only(budget(15s));
    ASSERT_TRUE(watcher) << watcher.error().message;
    EXPECT_EQ(wait_for_tray_items(*watcher, program).size(), 1u) << "a watcher that came later got no item";
    EXPECT_EQ(program.stderr_text(), no_tray);
    EXPECT_TRUE(program.is_running());
}

// The same program under weston's headless backend: a compositor with no X server behind it and no seat.
class HeadlessWaylandProgram : public WaylandProgram {
  protected:
    WestonBackend backend() const override { return WestonBackend::Headless; }
};

// Standard error without GTK's complaint that the compositor has no seat (see weston_session.hpp), which GTK
// prints at start-up under a headless compositor and no desktop a user runs has. GLib puts an empty line
// before each such message.
std::string without_seat_complaints(const std::string& text) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() &&
            line.find("gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed") == std::string::npos) {
            kept += line + "\n";
        }
    }
    return kept;
}

TEST_F(HeadlessWaylandProgram, StartsPaintsRegistersItsTrayItemAndALaterStartHandsOver) {
    auto watcher = SniHost::start_watcher_only(budget(15s));
    ASSERT_TRUE(watcher) << watcher.error().message;
    auto program = start();
    auto painted = wait_for_painted_output(program);
    ASSERT_TRUE(painted);
    keep(*painted, "wayland-headless-sign-in.png");
    EXPECT_EQ(shown_windows(program).size(), 1u);

    const auto items = wait_for_tray_items(*watcher, program);
    ASSERT_EQ(items.size(), 1u) << "the watcher holds no single item of the program's; watcher:\n"
                                << watcher->output() << "stderr:\n"
                                << program.stderr_text();

    // A later start with a link hands it to the instance and ends with 0; the instance, signed out, says it
    // cannot open it, which shows the link arrived.
    auto later = start({"zeloai://open"});
    EXPECT_EQ(later.wait_for_exit(budget(15s)), 0) << later.stderr_text();
    EXPECT_EQ(without_seat_complaints(later.stderr_text()), "");
    EXPECT_TRUE(wait_until([&] {
        return without_seat_complaints(program.stderr_text()) ==
               "[zelo] could not open the dashboard: Not signed in.\n";
    })) << "stderr:\n"
        << program.stderr_text();
    EXPECT_EQ(shown_windows(program).size(), 1u);
    EXPECT_TRUE(program.is_running());
}

// Signed in under Wayland: the dashboard's web view, toasts and the tray item's count.
class WaylandNotifiedProgram : public NotifiedProgram {
  protected:
    void SetUp() override {
        NotifiedProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto weston = wayland_desktop_for(m_environment, WestonBackend::X11Window);
        ASSERT_TRUE(weston) << weston.error().message;
        m_weston.emplace(std::move(*weston));
    }

    std::optional<WestonSession> m_weston;
};

TEST_F(WaylandNotifiedProgram, OpensTheDashboardSignedInToastsANewNotificationAndCountsIt) {
    auto watcher = SniHost::start_watcher_only(budget(15s));
    ASSERT_TRUE(watcher) << watcher.error().message;
    auto program = start_signed_in();
    ASSERT_TRUE(wait_for_queries(1)) << program.stderr_text();
    const auto entry = watcher->wait_for_item_of(program.pid(), budget(20s));
    ASSERT_TRUE(entry) << "the program registered no item; stderr:\n" << program.stderr_text();

    const std::string title = "Courier " + m_run;
    notify_demo_user(title, "Delivered to a Wayland desktop.");
    const auto shown = m_toasts->wait_for_toast(title, budget(45s));
    ASSERT_TRUE(shown) << "no toast; stderr:\n" << program.stderr_text();
    EXPECT_EQ(shown->body, "Delivered to a Wayland desktop.");
    if (auto shot = m_weston->screenshot(budget(10s))) {
        keep(*shot, "wayland-dashboard.png");
    }
    std::string tooltip;
    EXPECT_TRUE(wait_until(
        [&] {
            auto item = watcher->item(*entry);
            tooltip = item ? item->tool_tip.title : item.error().message;
            return tooltip == "Zelo · 1 unread";
        },
        10s))
        << "the item's tooltip says \"" << tooltip << "\"";
    EXPECT_EQ(program.stderr_text(), "");
}

}  // namespace
}  // namespace zelo::test
