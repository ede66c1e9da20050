// The backend's desktop services against the real desktop parts of the test session: the tray icon in trayer,
// the secret store in gnome-keyring, the URL opener and scheme registration through GIO, launch links, known
// folders and tasks. Needs the session of tests/gui/session.sh.
//
// What GIO and libsecret keep per process (the XDG folders, the session bus) is tested in child processes:
// this program runs itself with ZELO_DESKTOP_TEST_ROLE naming what the child does (see run_role below).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "gui/main_loop.hpp"
#include "shell/gtk/desktop_entry.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/status_notifier_item.hpp"
#include "support/child_process.hpp"
#include "support/session_bus.hpp"
#include "support/sni_host.hpp"
#include "support/temp_folder.hpp"
#include "support/test_desktop.hpp"
#include "support/test_home.hpp"
#include "support/toast_watch.hpp"
#include "support/x11_probe.hpp"

// From <gdk/gdkx.h>, declared here because Xlib's macros (None, Bool, Status) break GoogleTest.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace zelo::gtk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoleVariable = "ZELO_DESKTOP_TEST_ROLE";
constexpr const char* kOutputVariable = "ZELO_DESKTOP_TEST_OUT";
constexpr const char* kUrlVariable = "ZELO_DESKTOP_TEST_URL";
constexpr const char* kRepeatVariable = "ZELO_DESKTOP_TEST_REPEAT";
constexpr const char* kIdentifier = "app.zeloai.zelo";
const shell::CredentialEntry kSessionEntry{"Zelo for Windows", "session"};

// ---- shared helpers
// ------------------------------------------------------------------------------------------

shell::AppContext test_context(std::vector<std::string> schemes = {"zeloai"}) {
    shell::AppContext context{{}, shell::EmbeddedPages({}, {}, {}), std::nullopt, {}, {}};
    context.config.product_name = "Zelo";
    context.config.identifier = kIdentifier;
    context.config.url_schemes = std::move(schemes);
    return context;
}

std::unique_ptr<shell::ShellApp> build_app(std::vector<std::string> args, shell::AppContext context) {
    auto app = make_gtk_shell_builder(std::move(args))->build(std::move(context));
    return app ? std::move(*app) : nullptr;
}

using test::pump_for;
using test::pump_until;
using test::settle_loop;

// Waits for a file that another process writes (the writers rename it into place, so it is whole once there).
std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    return test::file_bytes(path);
}

std::string kind_name(const shell::CredentialError& error) {
    switch (error.kind) {
        case shell::CredentialError::Kind::NoEntry:
            return "NoEntry";
        case shell::CredentialError::Kind::BadData:
            return "BadData";
        case shell::CredentialError::Kind::TooLong:
            return "TooLong";
        case shell::CredentialError::Kind::StoreFailed:
            return "StoreFailed";
    }
    return "?";
}

template <class T>
std::string outcome(const Expected<T, shell::CredentialError>& result) {
    return result ? "ok" : kind_name(result.error());
}

std::filesystem::path this_program() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

// ---- child roles
// -------------------------------------------------------------------------------------------

// The process a desktop entry started: writes the program it runs as and its arguments, one a line.
int record_launch(int argc, char** argv) {
    std::string text = this_program().string() + "\n";
    for (int i = 1; i < argc; ++i) {
        text += std::string(argv[i]) + "\n";
    }
    std::filesystem::path out = std::getenv(kOutputVariable);
    test::write_file_bytes(out.string() + ".part", text);
    std::filesystem::rename(out.string() + ".part", out);
    return 0;
}

// One write, read and remove through the shell's store; prints the outcome of each.
int use_secret_store(shell::Shell& shell) {
    auto& store = shell.credential_store();
    shell::CredentialEntry entry{"Zelo desktop test (child)", "session"};
    std::printf("write=%s\n", outcome(store.write(entry, "s3cret")).c_str());
    std::printf("read=%s\n", outcome(store.read(entry)).c_str());
    std::printf("remove=%s\n", outcome(store.remove(entry)).c_str());
    return 0;
}

int open_url(shell::Shell& shell) {
    auto opened = shell.open_url_in_browser(std::getenv(kUrlVariable));
    std::printf("%s\n", opened ? "opened" : "failed");
    return 0;
}

// Registers every configured scheme (as often as asked), prints the handler GIO then names for each, and when
// a URL is given, has GIO open it with the launch recorded by a copy of this program.
int register_schemes(shell::Shell& shell) {
    const char* repeat = std::getenv(kRepeatVariable);
    int rounds = repeat != nullptr ? std::atoi(repeat) : 1;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& scheme : shell.context().config.url_schemes) {
            if (auto registered = shell.register_url_scheme(scheme); !registered) {
                std::printf("failed %s: %s\n", scheme.c_str(), registered.error().text().c_str());
                return 0;
            }
        }
    }
    for (const auto& scheme : shell.context().config.url_schemes) {
        GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str());
        std::printf("%s=%s\n", scheme.c_str(), handler != nullptr ? g_app_info_get_id(handler) : "none");
        if (handler != nullptr) {
            g_object_unref(handler);
        }
    }
    if (const char* url = std::getenv(kUrlVariable)) {
        GAppLaunchContext* context = g_app_launch_context_new();
        g_app_launch_context_setenv(context, kRoleVariable, "record-launch");
        GError* error = nullptr;
        bool launched = g_app_info_launch_default_for_uri(url, context, &error);
        std::printf("launch=%s\n", launched ? "ok" : error->message);
        g_clear_error(&error);
        g_object_unref(context);
        // The started program is in this process's group, which the test ends with this process.
        if (launched && !wait_for_file(std::getenv(kOutputVariable), 20s)) {
            std::printf("the started program wrote nothing\n");
        }
    }
    return 0;
}

// The shell's launch links on one line.
std::string links_line(shell::Shell& shell) {
    auto links = shell.current_launch_urls().value_or(std::vector<std::string>{"<error>"});
    std::string line;
    for (const auto& link : links) {
        line += (line.empty() ? "" : " ") + link;
    }
    return line;
}

int print_launch_links(shell::Shell& shell) {
    auto print = [&shell] { std::printf("%s\n", links_line(shell).c_str()); };
    print();
    shell.accept_launch_arguments({"/opt/zelo/zelo", "zeloai://second"});
    print();
    shell.accept_launch_arguments({"/opt/zelo/zelo"});
    print();
    return 0;
}

int print_folders(shell::Shell& shell) {
    auto data = shell.app_data_folder();
    auto program = shell.executable_path();
    std::printf("app_data=%s\ntemp=%s\nexecutable=%s\n", data ? data->c_str() : "error",
                shell.temp_folder().c_str(), program ? program->c_str() : "error");
    return 0;
}

// Until no thread of this process carries NAME; whether that came before TIMEOUT.
bool wait_for_no_thread_named(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        bool found = false;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            // A thread that ends between the listing and the read has no name to read.
            std::ifstream comm(task.path() / "comm");
            std::string comm_name;
            found = found || (std::getline(comm, comm_name) && comm_name == name);
        }
        if (!found) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// A task that throws, then one that does not: the second still runs and the process lives on.
int throwing_task(shell::Shell& shell) {
    std::promise<void> throwing;
    shell.spawn_task("failing", [&throwing] {
        throwing.set_value();
        throw std::runtime_error("boom");
    });
    // Its thread, named by then, is gone once the task has ended, the throw and its line behind it.
    if (throwing.get_future().wait_for(10s) != std::future_status::ready ||
        !wait_for_no_thread_named("failing", 10s)) {
        return 1;
    }
    std::promise<void> later;
    shell.spawn_task("later", [&later] { later.set_value(); });
    if (later.get_future().wait_for(10s) != std::future_status::ready) {
        return 1;
    }
    std::printf("alive\n");
    return 0;
}

// Shows one toast from a worker and prints the outcome.
int show_one_toast(shell::Shell& shell) {
    auto shown = std::async(std::launch::async, [&shell] {
                     return shell.show_toast({"Zelo", "A toast"});
                 }).get();
    std::printf("toast: %s\n", shown ? "shown" : shown.error().text().c_str());
    return 0;
}

// Builds the program's tray icon and waits until the tray shows it.
int show_tray(shell::Shell& shell) {
    auto probe = test::X11Probe::open();
    if (!probe) {
        return 2;
    }
    shell::TrayDescription description;
    description.id = "zelo-tray";
    description.tooltip = "Zelo";
    description.menu = {{"open", "Open Zelo"}, {"quit", "Quit Zelo"}};
    description.icon = shell::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 0xff)};
    if (!shell.build_tray(std::move(description))) {
        return 3;
    }
    auto filter = test::WindowFilter::of_process(::getpid(), test::WindowSearch::AnyDepth);
    std::optional<test::WindowId> icon;
    pump_until([&] {
        auto found = probe->find_windows_by_class("zelo-tray", filter);
        if (!found.empty() && probe->is_viewable(found.back())) {
            icon = found.back();
        }
        return icon.has_value();
    });
    // GTK handles the tray's map and configure events on the loop; a warning would come from there.
    settle_loop();
    std::printf("%s\n", icon ? "embedded" : "not embedded");
    if (!icon) {
        return 0;
    }
    // The tooltip changes late, from a worker, as the unread count does; the embedded window's title follows.
    auto tray = *shell.find_tray("zelo-tray");
    auto changed =
        std::async(std::launch::async, [&] { return shell.set_tray_tooltip(tray, "Zelo · 1 unread"); });
    pump_until([&] { return changed.wait_for(0s) == std::future_status::ready; });
    pump_until([&] { return probe->window_name(*icon) == "Zelo · 1 unread"; }, 5s);
    settle_loop();
    std::printf("titled %s\n", probe->window_name(*icon).value_or("nothing").c_str());
    return 0;
}

// The first start, with a setup that lasts until the file named by ZELO_DESKTOP_TEST_OUT appears. Prints when
// setup is done and, for each later start handed over, the link it delivered; ends after two of them.
int first_start_with_slow_setup(int argc, char** argv) {
    auto builder = make_gtk_shell_builder(std::vector<std::string>(argv, argv + argc));
    int handled = 0;
    builder->add_service(
        {"single-instance",
         [&handled](shell::Shell& shell, const std::vector<std::string>& args, const std::string&) {
             shell.accept_launch_arguments(args);
             std::printf("handed over %s\n", links_line(shell).c_str());
             std::fflush(stdout);
             if (++handled == 2) {
                 shell.exit_app(0);
             }
         }});
    builder->set_setup_hook([](shell::Shell&) -> Expected<void, std::string> {
        if (!wait_for_file(std::getenv(kOutputVariable), 60s)) {
            return make_unexpected(std::string("the test never ended the setup"));
        }
        std::printf("setup done\n");
        std::fflush(stdout);
        return {};
    });
    auto app = builder->build(test_context());
    if (!app) {
        return 99;
    }
    (*app)->run();  // ends the process with the code given to exit_app
    return 98;
}

// A later start: the real client path of the single-instance guard, which ends the process in build().
int later_start(int argc, char** argv) {
    auto builder = make_gtk_shell_builder(std::vector<std::string>(argv, argv + argc));
    builder->add_service(
        {"single-instance", [](shell::Shell&, const std::vector<std::string>&, const std::string&) {}});
    auto app = builder->build(test_context());
    std::printf("%s\n", app ? "took itself for the first start" : "could not start");
    return 97;
}

// Asks the shell, from its setup, to quit and to restart in the order ARGV[1] names ("quit-first",
// "restart-first", "restart-only"). A restarted run finds the file named by ZELO_DESKTOP_TEST_OUT, which the
// first run made, and says what it was started with.
int quit_or_restart(int argc, char** argv) {
    const std::filesystem::path marker = std::getenv(kOutputVariable);
    if (std::filesystem::exists(marker)) {
        const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
        std::printf("restarted with %d arguments, token %s\n", argc - 1, token != nullptr ? token : "none");
        return 3;
    }
    test::write_file_bytes(marker, "started");
    const std::string order = argc > 1 ? argv[1] : "";
    auto builder = make_gtk_shell_builder(std::vector<std::string>(argv, argv + argc));
    builder->set_setup_hook([order](shell::Shell& shell) -> Expected<void, std::string> {
        // On the main thread both only queue their request; the loop takes them in this order.
        if (order == "quit-first") {
            shell.exit_app(5);
        }
        shell.restart_app();
        if (order == "restart-first") {
            shell.exit_app(5);
        }
        return {};
    });
    auto app = builder->build(test_context());
    if (!app) {
        return 99;
    }
    (*app)->run();
    return 98;
}

int run_role(std::string_view role, int argc, char** argv) {
    if (role == "quit-or-restart") {
        return quit_or_restart(argc, argv);
    }
    if (role == "record-launch") {
        return record_launch(argc, argv);
    }
    if (role == "slow-setup") {
        return first_start_with_slow_setup(argc, argv);
    }
    if (role == "later-start") {
        return later_start(argc, argv);
    }
    std::vector<std::string> schemes = {"zeloai"};
    if (role == "register") {
        schemes = {"zeloai", "zelo-dev"};
    }
    // The shell gets this process's own arguments, as the program's start-up hands them over.
    auto app = build_app(std::vector<std::string>(argv, argv + argc), test_context(schemes));
    if (!app) {
        return 99;
    }
    auto& shell = app->shell();
    const std::pair<std::string_view, int (*)(shell::Shell&)> roles[] = {
        {"secret-store", use_secret_store},
        {"open-url", open_url},
        {"register", register_schemes},
        {"folders", print_folders},
        {"launch-links", print_launch_links},
        {"throwing-task", throwing_task},
        {"tray", show_tray},
        {"toast", show_one_toast},
    };
    for (const auto& [name, run] : roles) {
        if (name == role) {
            return run(shell);
        }
    }
    return 98;
}

struct ChildRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs this program (or a copy) in the given role, environment and arguments, and waits for it.
ChildRun run_child(const std::string& role, test::Environment environment,
                   const std::filesystem::path& program = this_program(),
                   std::vector<std::string> args = {}) {
    test::set_environment_variable(environment, kRoleVariable, role);
    args.insert(args.begin(), program.string());
    auto result = test::run_command(args, environment, 60s);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    if (!result) {
        return {};
    }
    EXPECT_TRUE(result->exit_code.has_value()) << "the child " << role << " did not end";
    return ChildRun{result->exit_code.value_or(-1), result->stdout_text, result->stderr_text};
}

// ---- the shared in-process shell
// -----------------------------------------------------------------------------

class Desktop : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Once for every suite of this fixture's family; they share the shell.
        if (test::missing_from_test_desktop(test::DesktopNeed::Display) || s_app != nullptr) {
            return;
        }
        s_app = build_app({"desktop_test"}, test_context()).release();
    }

    void SetUp() override {
        ZELO_REQUIRE_TEST_DESKTOP(Display);
        ASSERT_NE(s_app, nullptr);
    }

    static shell::Shell& shell() { return s_app->shell(); }

    static inline shell::ShellApp* s_app = nullptr;
};

// ---- tray
// --------------------------------------------------------------------------------------------------

std::string describe(const shell::TrayEvent& event) {
    std::string kind = event.kind == shell::TrayEvent::Kind::Click         ? "Click"
                       : event.kind == shell::TrayEvent::Kind::DoubleClick ? "DoubleClick"
                                                                           : "Other";
    std::string button = event.button == shell::MouseButton::Left    ? "Left"
                         : event.button == shell::MouseButton::Right ? "Right"
                                                                     : "Middle";
    return kind + "/" + button + "/" + (event.button_state == shell::MouseButtonState::Down ? "Down" : "Up");
}

// The popup window of an open menu of this process, if one is on screen.
GtkWidget* open_menu_window() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        auto* window = GTK_WIDGET(it->data);
        if (gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_POPUP &&
            GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(window))) && gtk_widget_get_mapped(window)) {
            found = window;
        }
    }
    g_list_free(toplevels);
    return found;
}

test::WindowId x_window_of(GtkWidget* widget) {
    return gdk_x11_window_get_xid(gtk_widget_get_window(widget));
}

// The middle of the n-th item of the open menu, in screen coordinates.
std::pair<int, int> menu_item_centre(GtkWidget* menu_window, int index) {
    GtkWidget* menu = gtk_bin_get_child(GTK_BIN(menu_window));
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    auto* item = GTK_WIDGET(g_list_nth_data(items, static_cast<guint>(index)));
    g_list_free(items);
    GtkAllocation box;
    gtk_widget_get_allocation(item, &box);
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(item, menu_window, box.width / 2, box.height / 2, &x, &y);
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(menu_window), &origin_x, &origin_y);
    return {origin_x + x, origin_y + y};
}

void click_at(int x, int y, int button) {
    auto clicked = test::run_command(
        {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)},
        test::current_environment(), 10s);
    ASSERT_TRUE(clicked && clicked->exit_code == 0);
}

class DesktopTray : public Desktop {
  protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto probe = test::X11Probe::open();
        ASSERT_TRUE(probe) << probe.error().message;
        m_probe.emplace(std::move(*probe));
    }

    // The icon's window in the tray once the tray shows it: its WM_CLASS is the icon's id.
    std::optional<test::WindowId> wait_for_icon(const std::string& id) {
        auto filter = test::WindowFilter::of_process(::getpid(), test::WindowSearch::AnyDepth);
        std::optional<test::WindowId> icon;
        pump_until([&] {
            auto found = m_probe->find_windows_by_class(id, filter);
            if (!found.empty() && m_probe->is_viewable(found.back())) {
                icon = found.back();
            }
            return icon.has_value();
        });
        return icon;
    }

    // DESCRIPTION's handlers note what they get, in m_events and m_chosen, and that they run on the main
    // thread.
    void record_events(shell::TrayDescription& description) {
        description.on_event = [this](const shell::TrayEvent& event) {
            EXPECT_TRUE(shell().is_main_thread());
            m_events.push_back(describe(event));
        };
        description.on_menu = [this](const std::string& id) {
            EXPECT_TRUE(shell().is_main_thread());
            m_chosen.push_back(id);
        };
    }

    void click_icon(test::WindowId icon, int button) {
        auto box = m_probe->geometry(icon);
        ASSERT_TRUE(box);
        click_at(box->x + box->width / 2, box->y + box->height / 2, button);
    }

    std::optional<test::X11Probe> m_probe;
    // Filled by the handlers, which run on the main thread: this test's thread.
    std::vector<std::string> m_events;
    std::vector<std::string> m_chosen;
};

TEST_F(DesktopTray, LeftClickRightClickMenuAndTooltip) {
    shell::TrayDescription description;
    description.id = "zelo-tray";
    description.tooltip = "Zelo";
    description.menu = {{"open", "Open Zelo"}, {"quit", "Quit Zelo"}};
    description.icon = shell::RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0xc0)};
    record_events(description);
    auto tray = shell().build_tray(std::move(description));
    ASSERT_TRUE(tray) << tray.error().text();
    auto icon = wait_for_icon("zelo-tray");
    ASSERT_TRUE(icon) << "the icon did not show in the tray";
    // Outside the program, the tooltip is read as the icon's title.
    EXPECT_EQ(m_probe->window_name(*icon), "Zelo");

    // A left click reports the press and the release and opens no menu.
    click_icon(*icon, 1);
    ASSERT_TRUE(pump_until([&] { return m_events.size() >= 2; }, 5s));
    ASSERT_TRUE(settle_loop());
    EXPECT_EQ(m_events, (std::vector<std::string>{"Click/Left/Down", "Click/Left/Up"}));
    EXPECT_EQ(open_menu_window(), nullptr) << "a left click opened the menu";

    // A double click and a middle click are reported as such and open no menu either.
    m_events.clear();
    auto box = m_probe->geometry(*icon);
    ASSERT_TRUE(box);
    auto double_click = test::run_command({"xdotool", "mousemove", std::to_string(box->x + box->width / 2),
                                           std::to_string(box->y + box->height / 2), "click", "--repeat", "2",
                                           "--delay", "40", "1", "click", "2"},
                                          test::current_environment(), 10s);
    ASSERT_TRUE(double_click && double_click->exit_code == 0);
    ASSERT_TRUE(pump_until([&] { return m_events.size() >= 7; }, 5s));
    ASSERT_TRUE(settle_loop());
    EXPECT_EQ(m_events, (std::vector<std::string>{"Click/Left/Down", "Click/Left/Up", "Click/Left/Down",
                                                  "DoubleClick/Left/Down", "Click/Left/Up",
                                                  "Click/Middle/Down", "Click/Middle/Up"}));
    EXPECT_EQ(open_menu_window(), nullptr);

    // A right click opens the menu once the button is up; the menu's window shows on the display.
    m_events.clear();
    click_icon(*icon, 3);
    GtkWidget* menu = nullptr;
    ASSERT_TRUE(pump_until([&] { return (menu = open_menu_window()) != nullptr; }, 5s)) << "no menu";
    EXPECT_EQ(m_events, (std::vector<std::string>{"Click/Right/Down", "Click/Right/Up"}));
    auto menu_window = x_window_of(menu);
    EXPECT_TRUE(m_probe->wait_until_viewable(menu_window, 5s));
    settle_loop();  // drawn
    if (auto folder = test::artifacts_folder()) {
        auto shot = m_probe->capture(menu_window);
        ASSERT_TRUE(shot) << shot.error().message;
        EXPECT_TRUE(test::save_png(*shot, *folder / "tray-menu.png"));
    }

    // Choosing the second item reports its id and closes the menu.
    auto [x, y] = menu_item_centre(menu, 1);
    click_at(x, y, 1);
    ASSERT_TRUE(pump_until([&] { return !m_chosen.empty(); }, 5s));
    ASSERT_TRUE(settle_loop());
    EXPECT_EQ(m_chosen, (std::vector<std::string>{"quit"}));
    EXPECT_EQ(open_menu_window(), nullptr);

    // The tooltip changes from another thread, as the notifications poller changes it.
    std::atomic<bool> set = false;
    std::thread poller([&] {
        EXPECT_TRUE(shell().set_tray_tooltip(*tray, "Zelo · 3 unread"));
        set = true;
    });
    ASSERT_TRUE(pump_until([&] { return set.load(); }));
    poller.join();
    auto tooltip = shell().tray_tooltip(*tray);
    ASSERT_TRUE(tooltip);
    EXPECT_EQ(*tooltip, "Zelo · 3 unread");
    EXPECT_TRUE(pump_until([&] { return m_probe->window_name(*icon) == "Zelo · 3 unread"; }, 5s))
        << "the icon's title says " << m_probe->window_name(*icon).value_or("nothing");
    // The same text again, and a lookup, need nothing of the main thread (it is not pumped here): the poller
    // sets the count on every pass, and an unchanged count must not wake the program.
    auto unchanged = std::async(std::launch::async, [&] {
        return shell().set_tray_tooltip(*tray, "Zelo · 3 unread").has_value() &&
               shell().find_tray("zelo-tray").has_value();
    });
    const bool answered_alone = unchanged.wait_for(5s) == std::future_status::ready;
    ASSERT_TRUE(pump_until([&] { return unchanged.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(answered_alone) << "an unchanged tooltip waited for the main thread";
    EXPECT_TRUE(unchanged.get());
    EXPECT_FALSE(shell().set_tray_tooltip(*tray, "bad \xff text")) << "a tooltip that is not UTF-8";
    EXPECT_EQ(*shell().tray_tooltip(*tray), "Zelo · 3 unread");

    // Lookups, and a second icon under the same id.
    EXPECT_EQ(shell().find_tray("zelo-tray").value_or(shell::TrayRef{}).id, "zelo-tray");
    EXPECT_FALSE(shell().find_tray("nope"));
    shell::TrayDescription again;
    again.id = "zelo-tray";
    auto duplicate = shell().build_tray(std::move(again));
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().text().find("already exists"), std::string::npos);
    EXPECT_FALSE(shell().set_tray_tooltip(shell::TrayRef{"nope"}, "x"));
}

TEST_F(DesktopTray, MenuOnLeftClickWhenAsked) {
    shell::TrayDescription description;
    description.id = "zelo-tray-left";
    description.menu = {{"only", "Only item"}, {"off", "Disabled", false}};
    description.menu_trigger = shell::MenuTrigger::LeftOrRightClick;
    description.on_menu = [this](const std::string& id) { m_chosen.push_back(id); };
    ASSERT_TRUE(shell().build_tray(std::move(description)));
    auto icon = wait_for_icon("zelo-tray-left");
    ASSERT_TRUE(icon);
    click_icon(*icon, 1);
    GtkWidget* menu = nullptr;
    ASSERT_TRUE(pump_until([&] { return (menu = open_menu_window()) != nullptr; }, 5s));
    // A disabled item does nothing when clicked; the menu stays open for another choice.
    auto [x, y] = menu_item_centre(menu, 1);
    click_at(x, y, 1);
    ASSERT_TRUE(settle_loop());
    EXPECT_TRUE(m_chosen.empty());
    // The choice that counts comes after the disabled item's click: had that one been taken, or had it
    // closed the menu, this would show.
    std::tie(x, y) = menu_item_centre(menu, 0);
    click_at(x, y, 1);
    ASSERT_TRUE(pump_until([&] { return !m_chosen.empty(); }, 5s));
    ASSERT_TRUE(settle_loop());
    EXPECT_EQ(m_chosen, (std::vector<std::string>{"only"}));
}

// ---- the tray as a StatusNotifierItem, with the watcher Debian's trays use
// -------------------------------------------------------------------------------------------

// A D-Bus call from the test, which is the shell's main thread: it runs on a thread of its own while the
// loop turns, since the program's side of a call to its own item is answered on this very loop.
Expected<test::VariantPtr, std::string> call_bus(GDBusConnection* bus, const std::string& destination,
                                                 const std::string& path, const std::string& interface,
                                                 const std::string& method, GVariant* parameters) {
    auto call = std::async(std::launch::async, [&]() -> Expected<test::VariantPtr, std::string> {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
        if (reply == nullptr) {
            return make_unexpected(test::take_error_text(error));
        }
        return test::VariantPtr(reply);
    });
    pump_until([&] { return call.wait_for(0s) == std::future_status::ready; }, 20s);
    return call.get();
}

Expected<test::VariantPtr, std::string> get_property(GDBusConnection* bus, const std::string& destination,
                                                     const std::string& path, const char* interface,
                                                     const char* name) {
    auto reply = call_bus(bus, destination, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", interface, name));
    if (!reply) {
        return make_unexpected(reply.error());
    }
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    return test::VariantPtr(value);
}

// Where a host finds an item: the bus name and the object path.
struct ItemAddress {
    std::string name;
    std::string path;
    bool operator==(const ItemAddress&) const = default;
};

// The item of this process whose Id is ID, among those the watcher shows. An item registered by bus name is
// at the standard path; one registered by path is listed with the connection's unique name before it.
std::optional<ItemAddress> registered_item(GDBusConnection* bus, test::SniHost& watcher,
                                           const std::string& id) {
    for (const auto& entry : watcher.registered_items_of(::getpid()).value_or(std::vector<std::string>{})) {
        auto slash = entry.find('/');
        ItemAddress address{entry.substr(0, slash),
                            slash == std::string::npos ? kStatusNotifierItemPath : entry.substr(slash)};
        auto item_id = get_property(bus, address.name, address.path, "org.kde.StatusNotifierItem", "Id");
        if (item_id && g_variant_get_string(item_id->get(), nullptr) == id) {
            return address;
        }
    }
    return std::nullopt;
}

class DesktopStatusNotifier : public DesktopTray {
  protected:
    void SetUp() override {
        DesktopTray::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto bus = test::open_session_bus();
        ASSERT_TRUE(bus) << bus.error();
        m_bus = std::move(*bus);
    }

    // Waits until the watcher shows the item of the tray ID, and says where it is.
    std::optional<ItemAddress> wait_for_item(test::SniHost& watcher, const std::string& id) {
        std::optional<ItemAddress> address;
        pump_until([&] { return (address = registered_item(m_bus.get(), watcher, id)).has_value(); }, 15s);
        return address;
    }

    // Whether this process shows an XEmbed icon for the tray ID (the tray embeds it, so it is viewable).
    bool shows_xembed_icon(const std::string& id) {
        auto filter = test::WindowFilter::of_process(::getpid(), test::WindowSearch::AnyDepth);
        for (auto window : m_probe->find_windows_by_class(id, filter)) {
            if (m_probe->is_viewable(window)) {
                return true;
            }
        }
        return false;
    }

    Expected<test::VariantPtr, std::string> call_item(const ItemAddress& item, const char* method,
                                                      GVariant* parameters) {
        return call_bus(m_bus.get(), item.name, item.path, "org.kde.StatusNotifierItem", method, parameters);
    }
    // MENU: the item's Menu property.
    Expected<test::VariantPtr, std::string> call_menu(const ItemAddress& item, const std::string& menu,
                                                      const char* method, GVariant* parameters) {
        return call_bus(m_bus.get(), item.name, menu, "com.canonical.dbusmenu", method, parameters);
    }

    test::SessionBusConnection m_bus;
};

// Labels and "enabled" of the menu's items, in order, from the layout the item gives hosts.
std::vector<std::string> describe_layout(GVariant* reply) {
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    std::vector<std::string> out;
    gint32 root_id = -1;
    GVariant* root_properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(root, "(i@a{sv}@av)", &root_id, &root_properties, &children);
    const char* display = nullptr;
    g_variant_lookup(root_properties, "children-display", "&s", &display);
    out.push_back("root " + std::to_string(root_id) + " " + (display != nullptr ? display : "-"));
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = -1;
        GVariant* properties = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
        const char* label = "";
        gboolean enabled = TRUE;
        g_variant_lookup(properties, "label", "&s", &label);
        g_variant_lookup(properties, "enabled", "b", &enabled);
        out.push_back(std::to_string(id) + " " + label + (enabled != FALSE ? "" : " (disabled)") +
                      (g_variant_n_children(grandchildren) == 0 ? "" : " +children"));
        g_variant_unref(grandchildren);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root_properties);
    g_variant_unref(root);
    return out;
}

TEST_F(DesktopStatusNotifier, AWatcherShowsTheItemWithItsLookMenuClicksAndTooltip) {
    auto watcher = test::SniHost::start_watcher_only(15s);
    ASSERT_TRUE(watcher) << watcher.error().message;

    shell::TrayDescription description;
    description.id = "zelo-sni";
    description.tooltip = "Zelo";
    description.menu = {{"open", "Open Zelo"}, {"quit", "Quit Zelo"}, {"off", "Not_now", false}};
    // Two pixels: opaque red, then half-transparent blue.
    description.icon = shell::RgbaImage{2, 1, {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80}};
    record_events(description);
    auto tray = shell().build_tray(std::move(description));
    ASSERT_TRUE(tray) << tray.error().text();
    auto item = wait_for_item(*watcher, "zelo-sni");
    ASSERT_TRUE(item) << "the watcher shows no item of this process";
    EXPECT_FALSE(shows_xembed_icon("zelo-sni")) << "an XEmbed icon besides the item";

    // What a host reads to draw it.
    auto all = call_bus(m_bus.get(), item->name, item->path, "org.freedesktop.DBus.Properties", "GetAll",
                        g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    ASSERT_TRUE(all) << all.error();
    GVariant* properties = g_variant_get_child_value(all->get(), 0);
    auto text = [&](const char* key) {
        const char* value = nullptr;
        return g_variant_lookup(properties, key, "&s", &value) ? std::string(value) : std::string("(none)");
    };
    EXPECT_EQ(text("Category"), "ApplicationStatus");
    EXPECT_EQ(text("Id"), "zelo-sni");
    EXPECT_EQ(text("Title"), "Zelo");
    EXPECT_EQ(text("Status"), "Active");
    const char* menu_path = nullptr;
    ASSERT_TRUE(g_variant_lookup(properties, "Menu", "&o", &menu_path));
    const std::string menu = menu_path;
    gboolean is_menu = TRUE;
    EXPECT_TRUE(g_variant_lookup(properties, "ItemIsMenu", "b", &is_menu));
    EXPECT_FALSE(is_menu) << "a primary click would open the menu instead of activating";
    GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    // ARGB in network byte order.
    EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + size),
              (std::vector<std::uint8_t>{0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff}));
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
    g_variant_unref(properties);

    // The menu as hosts lay it out: the program's texts shown as they are (an underscore is no mnemonic).
    auto layout =
        call_menu(*item, menu, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(
        describe_layout(layout->get()),
        (std::vector<std::string>{"root 0 submenu", "1 Open Zelo", "2 Quit Zelo", "3 Not__now (disabled)"}));

    // Choosing items: the second is reported by its id; the disabled one and an unknown one do nothing.
    auto event = [&](gint32 id) {
        return call_menu(*item, menu, "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), guint32{0}));
    };
    EXPECT_TRUE(event(3));
    EXPECT_FALSE(event(42)) << "an item that does not exist";
    EXPECT_TRUE(event(2));
    ASSERT_TRUE(pump_until([&] { return !m_chosen.empty(); }, 5s));
    ASSERT_TRUE(settle_loop());
    EXPECT_EQ(m_chosen, (std::vector<std::string>{"quit"}));

    // A primary click is a left click, a secondary one a middle click, each pressed and released.
    ASSERT_TRUE(call_item(*item, "Activate", g_variant_new("(ii)", 10, 10)));
    ASSERT_TRUE(call_item(*item, "SecondaryActivate", g_variant_new("(ii)", 10, 10)));
    ASSERT_TRUE(pump_until([&] { return m_events.size() >= 4; }, 5s));
    ASSERT_TRUE(settle_loop());
    EXPECT_EQ(m_events, (std::vector<std::string>{"Click/Left/Down", "Click/Left/Up", "Click/Middle/Down",
                                                  "Click/Middle/Up"}));
    EXPECT_EQ(open_menu_window(), nullptr) << "a primary click opened the menu";

    // A new tooltip reaches hosts: they are told, and read it as the tooltip's title. (No sender in the
    // match: GDBus drops a named sender's signals until it has looked up the name's owner.)
    std::atomic<int> told = 0;
    guint subscription = g_dbus_connection_signal_subscribe(
        m_bus.get(), nullptr, "org.kde.StatusNotifierItem", "NewToolTip", item->path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
            ++*static_cast<std::atomic<int>*>(data);
        },
        &told, nullptr);
    ASSERT_TRUE(shell().set_tray_tooltip(*tray, "Zelo · 3 unread"));
    EXPECT_TRUE(pump_until([&] { return told.load() > 0; }, 5s)) << "no NewToolTip signal";
    g_dbus_connection_signal_unsubscribe(m_bus.get(), subscription);
    auto tooltip = get_property(m_bus.get(), item->name, item->path, "org.kde.StatusNotifierItem", "ToolTip");
    ASSERT_TRUE(tooltip) << tooltip.error();
    const char* title = nullptr;
    g_variant_get_child(tooltip->get(), 2, "&s", &title);
    EXPECT_STREQ(title, "Zelo · 3 unread");
    EXPECT_EQ(shell().tray_tooltip(*tray).value_or(""), "Zelo · 3 unread");
}

TEST_F(DesktopStatusNotifier, TheIconFollowsTheWatcherAsItComesGoesAndRestarts) {
    // No watcher at first: the XEmbed icon.
    shell::TrayDescription description;
    description.id = "zelo-sni-follow";
    description.tooltip = "Zelo";
    description.menu = {{"open", "Open Zelo"}};
    ASSERT_TRUE(shell().build_tray(std::move(description)));
    ASSERT_TRUE(wait_for_icon("zelo-sni-follow")) << "no XEmbed icon without a watcher";

    // A watcher that starts later gets the item, and the XEmbed icon goes.
    auto watcher = test::SniHost::start_watcher_only(15s);
    ASSERT_TRUE(watcher) << watcher.error().message;
    auto first = wait_for_item(*watcher, "zelo-sni-follow");
    ASSERT_TRUE(first) << "the item was not registered with a watcher that came later; it shows: "
                       << testing::PrintToString(
                              watcher->registered_items().value_or(std::vector<std::string>{}));
    EXPECT_TRUE(pump_until([&] { return !shows_xembed_icon("zelo-sni-follow"); }, 5s))
        << "two icons: the XEmbed icon stayed";

    // A watcher that restarts (a panel restarting) knows no items until they register again.
    auto stopped = watcher->stop_watcher(10s);
    ASSERT_TRUE(stopped) << stopped.error().message;
    auto started = watcher->start_watcher(15s);
    ASSERT_TRUE(started) << started.error().message;
    auto second = wait_for_item(*watcher, "zelo-sni-follow");
    ASSERT_TRUE(second) << "the item was not registered again with the restarted watcher";
    EXPECT_EQ(*second, *first) << "a second item";
    EXPECT_FALSE(shows_xembed_icon("zelo-sni-follow")) << "the XEmbed icon showed during a quick restart";

    // A watcher that stays away hands the icon back to the XEmbed tray.
    stopped = watcher->stop_watcher(10s);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_TRUE(wait_for_icon("zelo-sni-follow")) << "no icon at all once the watcher was gone";
}

TEST_F(Desktop, TrayDescriptionsThatCannotBeShownAreRefused) {
    struct Case {
        const char* name;
        shell::TrayDescription description;
    };
    Case cases[] = {
        {"no id", {}},
        {"image smaller than its size", {"bad-image", "", {}, {}, shell::RgbaImage{4, 4, {1, 2, 3}}, {}, {}}},
        {"tooltip not UTF-8", {"bad-tooltip", "\xc0\xaf", {}, {}, std::nullopt, {}, {}}},
        {"item not UTF-8", {"bad-item", "", {{"x", "\xff"}}, {}, std::nullopt, {}, {}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = c.description.id;
        EXPECT_FALSE(shell().build_tray(std::move(c.description)));
        EXPECT_FALSE(shell().find_tray(id)) << "a refused icon was kept";
    }
}

TEST(DesktopChild, TheTrayStartsWithoutAWord) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    // Setting the icon's name after GTK had shown it made GDK print a critical warning once the tray embedded
    // it; the race showed in most starts, so a few starts catch it.
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        auto run = run_child("tray", test::current_environment());
        EXPECT_EQ(run.out, "embedded\ntitled Zelo · 1 unread\n");
        EXPECT_EQ(run.err, "");
    }
}

// ---- secret store
// ------------------------------------------------------------------------------------------

struct Lookup {
    int exit_code = -1;
    std::string secret;
};

Lookup secret_tool_lookup(const shell::CredentialEntry& entry) {
    auto result = test::run_command({"secret-tool", "lookup", "service", entry.service, "user", entry.user},
                                    test::current_environment(), 20s);
    if (!result || !result->exit_code) {
        return {};
    }
    return {*result->exit_code, result->stdout_text};
}

TEST_F(Desktop, SecretStoreKeepsTheSessionInTheKeyring) {
    auto& store = shell().credential_store();
    (void)store.remove(kSessionEntry);

    // Text that is not ASCII, and JSON, as the stored session is.
    const std::string secret = R"({"uid":"ü-1","email":"zoë@example.com","token":"✓ 日本"})";
    ASSERT_TRUE(store.write(kSessionEntry, secret));
    auto seen = secret_tool_lookup(kSessionEntry);
    EXPECT_EQ(seen.exit_code, 0);
    EXPECT_EQ(seen.secret, secret);
    EXPECT_EQ(store.read(kSessionEntry).value_or("<none>"), secret);

    // Writing again replaces: one item, with the new text.
    ASSERT_TRUE(store.write(kSessionEntry, "second"));
    EXPECT_EQ(secret_tool_lookup(kSessionEntry).secret, "second");
    auto items = test::run_command(
        {"secret-tool", "search", "--all", "service", kSessionEntry.service, "user", kSessionEntry.user},
        test::current_environment(), 20s);
    ASSERT_TRUE(items);
    std::string listing = items->stdout_text + items->stderr_text;
    std::size_t count = 0;
    for (auto at = listing.find("secret = "); at != std::string::npos;
         at = listing.find("secret = ", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << listing;

    // From a worker thread too.
    auto from_worker = std::async(std::launch::async, [&] { return store.read(kSessionEntry); }).get();
    EXPECT_EQ(from_worker.value_or("<none>"), "second");

    ASSERT_TRUE(store.remove(kSessionEntry));
    EXPECT_NE(secret_tool_lookup(kSessionEntry).exit_code, 0);
    auto read = store.read(kSessionEntry);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, shell::CredentialError::Kind::NoEntry);
    auto removed = store.remove(kSessionEntry);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, shell::CredentialError::Kind::NoEntry);
}

TEST_F(Desktop, SecretStoreTellsDataThatIsNotTextFromNoData) {
    const shell::CredentialEntry entry{"Zelo desktop test (bytes)", "session"};
    // secret-tool stores what it reads from standard input as it is.
    auto stored = test::run_command({"sh", "-c",
                                     "printf 'a\\377\\376b' | secret-tool store --label=bytes service '" +
                                         entry.service + "' user session"},
                                    test::current_environment(), 20s);
    ASSERT_TRUE(stored && stored->exit_code == 0) << (stored ? stored->stderr_text : "");
    auto read = shell().credential_store().read(entry);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, shell::CredentialError::Kind::BadData);
    EXPECT_TRUE(shell().credential_store().remove(entry));
}

// A private session bus on which nobody owns a name and nothing can be started, for children that must find
// the desktop's services missing.
struct EmptyBus {
    test::TestHome home;
    std::string address = "unix:path=" + (home.runtime() / "bus").string();
    std::optional<test::ChildProcess> daemon;

    // Empty when the bus is up, else why not.
    std::string start() {
        std::string config =
            test::file_bytes(std::filesystem::path(ZELO_SOURCE_DIR) / "tests/gui/session/session-bus.conf");
        auto at = config.find("@SOCKET_DIR@");
        if (at == std::string::npos) {
            return "the session bus template has no @SOCKET_DIR@";
        }
        config.replace(at, std::string("@SOCKET_DIR@").size(), home.runtime().string());
        test::write_file_bytes(home.root() / "bus.conf", config);
        auto started =
            test::ChildProcess::start({"dbus-daemon", "--config-file=" + (home.root() / "bus.conf").string(),
                                       "--nofork", "--address=" + address},
                                      test::current_environment());
        if (!started) {
            return started.error().message;
        }
        daemon.emplace(std::move(*started));
        if (!pump_until([&] { return std::filesystem::exists(home.runtime() / "bus"); }, 10s)) {
            return "the bus did not come up: " + daemon->stderr_text();
        }
        return "";
    }

    // The two ways a service can be missing: a bus without it, and no bus at all.
    std::vector<std::pair<const char*, std::string>> addresses() const {
        return {{"a bus without the service", address},
                {"no bus at all", "unix:path=" + (home.root() / "no-bus").string()}};
    }
};

TEST(DesktopChild, SecretStoreWithoutASecretServiceFailsQuietly) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    EmptyBus bus;
    ASSERT_EQ(bus.start(), "");
    for (const auto& [name, bus_address] : bus.addresses()) {
        SCOPED_TRACE(name);
        auto environment = bus.home.environment();
        test::set_environment_variable(environment, "DBUS_SESSION_BUS_ADDRESS", bus_address);
        auto run = run_child("secret-store", environment);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, "write=StoreFailed\nread=StoreFailed\nremove=StoreFailed\n");
        EXPECT_EQ(run.err, "");
    }
}

// ---- toasts
// ------------------------------------------------------------------------------------------------

// TEXT with a tag no other test program of the session uses, since they share one notification daemon.
std::string unique_title(std::string_view text) {
    static int made = 0;
    return std::string(text) + " [" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "]";
}

// Shown from a worker thread, as the notifications poller shows toasts.
Expected<void, shell::ShellError> show_from_worker(shell::Shell& shell, shell::Toast toast) {
    return std::async(std::launch::async, [&shell, toast] { return shell.show_toast(toast); }).get();
}

// The daemon shows both texts character for character, whatever markup they hold, under the program's name
// and desktop entry.
TEST_F(Desktop, ToastsShowTheirTextsAsTyped) {
    auto watch = test::ToastWatch::start();
    ASSERT_TRUE(watch) << watch.error().message;
    struct Case {
        const char* name;
        std::string title;
        std::string body;
    };
    const Case cases[] = {
        {"plain", "Agent finished", "The run is done."},
        {"markup in both", "<b>x</b> & y", "<b>x</b> & y"},
        {"entities and stray ampersands", "&amp; &lt;", "a && b &lt; c &#x41;"},
        {"no body", "Only a title", ""},
        {"other scripts, two lines", "Zelo · ✓ é", "line one\nline two · ✓"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string title = unique_title(c.title);
        auto shown = show_from_worker(shell(), {title, c.body});
        ASSERT_TRUE(shown) << shown.error().text();
        auto toast = watch->wait_for_toast(title, 10s);
        ASSERT_TRUE(toast) << "the daemon showed no toast titled " << title;
        EXPECT_EQ(toast->summary, title);
        EXPECT_EQ(toast->body, c.body);
        EXPECT_EQ(toast->app_name, "Zelo");
        EXPECT_EQ(toast->desktop_entry, kIdentifier);
    }
}

TEST_F(Desktop, ToastsThatAreNotTextAreRefusedBeforeTheDaemonSeesThem) {
    auto watch = test::ToastWatch::start();
    ASSERT_TRUE(watch) << watch.error().message;
    const std::string tag = unique_title("refused");
    const std::pair<shell::Toast, std::string> cases[] = {
        {{"\xff " + tag, "body"}, "the toast's title is not UTF-8"},
        {{tag, "overlong \xc0\xaf slash"}, "the toast's body is not UTF-8"},
    };
    for (const auto& [toast, error] : cases) {
        SCOPED_TRACE(error);
        auto shown = show_from_worker(shell(), toast);
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error().text(), error);
    }
    // A toast shown after them arrives; the refused ones never went out.
    const std::string after = unique_title("after the refused ones");
    ASSERT_TRUE(show_from_worker(shell(), {after, ""}));
    ASSERT_TRUE(watch->wait_for_toast(after, 10s));
    for (const auto& title : watch->titles()) {
        EXPECT_EQ(title.find(tag), std::string::npos) << title;
    }
}

TEST(DesktopChild, AToastWithoutANotificationDaemonFailsWithTheBusError) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    EmptyBus bus;
    ASSERT_EQ(bus.start(), "");
    auto environment = bus.home.environment();
    test::set_environment_variable(environment, "DBUS_SESSION_BUS_ADDRESS", bus.address);
    auto run = run_child("toast", environment);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "toast: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
              "org.freedesktop.Notifications was not provided by any .service files\n");
    EXPECT_EQ(run.err, "");
}

// ---- URL opener
// --------------------------------------------------------------------------------------------

// A throw-away home whose desktop sends https links to a fake browser that writes down what it was given.
struct FakeBrowserHome {
    test::TestHome home;
    std::filesystem::path received = home.root() / "received";

    FakeBrowserHome() {
        auto script = home.root() / "fake-browser";
        test::write_file_bytes(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + received.string() +
                                           ".part' && mv '" + received.string() + ".part' '" +
                                           received.string() + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        test::write_file_bytes(home.data() / "applications/fake-browser.desktop",
                               "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" +
                                   exec_program_value(script.string()).value() +
                                   " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
        test::write_file_bytes(home.config() / "mimeapps.list",
                               "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");
    }
};

TEST(DesktopChild, OpenerHandsTheUrlToTheDefaultHandler) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    FakeBrowserHome fake;
    const std::string url = "https://dashboard.example.com/agents?id=7&x=%20y";
    auto environment = fake.home.environment();
    test::set_environment_variable(environment, kUrlVariable, url);
    auto run = run_child("open-url", environment);
    EXPECT_EQ(run.out, "opened\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(wait_for_file(fake.received, 10s).value_or("<nothing>"), url);
}

TEST(DesktopChild, OpenerFailsForASchemeNobodyHandles) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    FakeBrowserHome fake;
    auto environment = fake.home.environment();
    test::set_environment_variable(environment, kUrlVariable, "zelo-nobody-handles-this://x");
    auto run = run_child("open-url", environment);
    EXPECT_EQ(run.out, "failed\n");
    // No later event marks it: GIO spawns a handler without waiting for it, and the refusal says nothing
    // more. A lower bound for the handler to have written.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(fake.received));
}

// ---- URL schemes
// -------------------------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool has_line(const std::string& text, const std::string& line) {
    auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DesktopChild, RegisteringSchemesMakesThisProgramTheirHandler) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    test::TestHome home;
    auto entry = home.data() / "applications" / (std::string(kIdentifier) + ".desktop");
    // A stale entry from an older install elsewhere is replaced.
    test::write_file_bytes(entry, "[Desktop Entry]\nType=Application\nName=Zelo\nExec=/old/place/zelo %u\n");

    auto environment = home.environment();
    auto run = run_child("register", environment);
    EXPECT_EQ(run.out, "zeloai=app.zeloai.zelo.desktop\nzelo-dev=app.zeloai.zelo.desktop\n");
    EXPECT_EQ(run.err, "");

    std::string text = test::file_bytes(entry);
    EXPECT_TRUE(has_line(text, "Exec=" + exec_program_value(this_program().string()).value() + " %u"))
        << text;
    EXPECT_TRUE(has_line(text, "MimeType=x-scheme-handler/zeloai;x-scheme-handler/zelo-dev;")) << text;
    for (const char* line :
         {"[Desktop Entry]", "Type=Application", "Name=Zelo", "NoDisplay=true", "Terminal=false"}) {
        EXPECT_TRUE(has_line(text, line)) << line;
    }
    auto valid = test::run_command({"desktop-file-validate", entry.string()}, environment, 20s);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->exit_code, 0) << valid->stdout_text << valid->stderr_text;
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);

    // Registering again, twice per run: the file is left as it is and nothing else appears beside it.
    struct stat before {};
    ASSERT_EQ(::stat(entry.c_str(), &before), 0);
    test::set_environment_variable(environment, kRepeatVariable, "2");
    auto again = run_child("register", environment);
    EXPECT_EQ(again.out, run.out);
    struct stat after {};
    ASSERT_EQ(::stat(entry.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the entry was written again";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(entry.parent_path())) {
        names.push_back(file.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{entry.filename().string()}));
    EXPECT_EQ(test::file_bytes(entry), text);
}

// A copy of this program (a hard link where the file system allows one) at `program`.
void copy_this_program(const std::filesystem::path& program) {
    std::filesystem::create_directories(program.parent_path());
    std::error_code linked;
    std::filesystem::create_hard_link(this_program(), program, linked);
    if (linked) {
        std::filesystem::copy_file(this_program(), program);
    }
}

TEST(DesktopChild, AProgramInAnAwkwardFolderIsStartedForItsLinks) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    test::TestHome home;
    // The characters the Exec key treats specially, in the folder of a copy of this program.
    auto program = home.root() / "Zelo \"odd\" $HOME `x` it's é \\ (1)" / "zelo desktop tests";
    copy_this_program(program);
    auto record = home.root() / "launched";
    auto environment = home.environment();
    test::set_environment_variable(environment, kUrlVariable, "zeloai://open/agents?id=7");
    test::set_environment_variable(environment, kOutputVariable, record.string());

    auto run = run_child("register", environment, program);
    EXPECT_EQ(run.out, "zeloai=app.zeloai.zelo.desktop\nzelo-dev=app.zeloai.zelo.desktop\nlaunch=ok\n");
    EXPECT_EQ(run.err, "");
    auto launched = wait_for_file(record, 20s);
    ASSERT_TRUE(launched) << "the desktop did not start the program";
    EXPECT_EQ(lines_of(*launched), (std::vector<std::string>{program.string(), "zeloai://open/agents?id=7"}));
}

TEST(DesktopChild, APathWithAPercentSignCannotBeRegistered) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    // GIO looks for the program before it expands field codes, so the doubled '%' names no file: the
    // registration says so at once and leaves no entry GIO would refuse.
    test::TestHome home;
    auto program = home.root() / "100%" / "zelo";
    copy_this_program(program);
    auto run = run_child("register", home.environment(), program);
    EXPECT_NE(run.out.find("failed zeloai: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("'%'"), std::string::npos) << run.out;
    EXPECT_FALSE(
        std::filesystem::exists(home.data() / "applications" / (std::string(kIdentifier) + ".desktop")));
}

// ---- launch links, folders, tasks
// ----------------------------------------------------------------------------

TEST(DesktopChild, LaunchLinksComeFromTheArgumentsAndLaterStarts) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the program's path
        std::string out;
    };
    // The child prints its links, then its links after a later start handed over "zeloai://second", then
    // after one that carried no link.
    const Case cases[] = {
        {"a link on our scheme", {"zeloai://x"}, "zeloai://x\nzeloai://second\nzeloai://second\n"},
        {"scheme in another case", {"ZeloAI://x/y"}, "zeloai://x/y\nzeloai://second\nzeloai://second\n"},
        {"another scheme", {"https://example.com/"}, "\nzeloai://second\nzeloai://second\n"},
        {"no argument", {}, "\nzeloai://second\nzeloai://second\n"},
        {"two arguments", {"zeloai://x", "zeloai://y"}, "\nzeloai://second\nzeloai://second\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_child("launch-links", test::current_environment(), this_program(), c.args);
        EXPECT_EQ(run.out, c.out);
    }
}

// A first run's setup can outlast the few seconds a later start waits for its answer: later starts are
// answered at once (and end silently with 0), and what they hand over is acted on after setup, in order.
TEST(DesktopChild, LaterStartsDuringALongSetupAreAnsweredAtOnceAndHandledAfterIt) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    test::TestHome home;
    auto environment = home.environment();
    const auto setup_may_end = home.root() / "setup may end";
    test::set_environment_variable(environment, kOutputVariable, setup_may_end.string());
    auto first_environment = environment;
    test::set_environment_variable(first_environment, kRoleVariable, "slow-setup");
    auto first = test::ChildProcess::start({this_program().string()}, first_environment);
    ASSERT_TRUE(first) << first.error().message;
    const auto socket = home.runtime() / (std::string(kIdentifier) + "-sic.sock");
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << first->stderr_text();

    for (const char* link : {"zeloai://one", "zeloai://two"}) {
        SCOPED_TRACE(link);
        auto later = run_child("later-start", environment, this_program(), {link});
        EXPECT_EQ(later.exit_code, 0);
        EXPECT_EQ(later.out, "");
        EXPECT_EQ(later.err, "");
    }
    EXPECT_EQ(first->stdout_text(), "") << "acted on before setup was done";

    test::write_file_bytes(setup_may_end, "");
    EXPECT_EQ(first->wait_for_exit(30s), 0) << first->stderr_text();
    EXPECT_EQ(first->stdout_text(), "setup done\nhanded over zeloai://one\nhanded over zeloai://two\n");
    EXPECT_EQ(first->stderr_text(), "");
}

TEST(DesktopChild, FoldersFollowTheXdgVariables) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    test::TestHome home;
    auto environment = home.environment();
    test::set_environment_variable(environment, "TMPDIR", home.cache().string());
    auto run = run_child("folders", environment);
    EXPECT_EQ(run.out, "app_data=" + (home.config() / kIdentifier).string() + "\ntemp=" +
                           home.cache().string() + "\nexecutable=" + this_program().string() + "\n");

    // Without XDG_CONFIG_HOME the settings live in ~/.config.
    test::unset_environment_variable(environment, "XDG_CONFIG_HOME");
    run = run_child("folders", environment);
    EXPECT_TRUE(has_line(run.out, "app_data=" + (home.home() / ".config" / kIdentifier).string())) << run.out;
}

TEST_F(Desktop, TasksRunOnNamedThreadsOfTheirOwn) {
    std::promise<std::pair<std::string, std::thread::id>> seen;
    shell().spawn_task("zelo-poll-notifications", [&seen] {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        seen.set_value({name, std::this_thread::get_id()});
    });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto [name, thread] = future.get();
    EXPECT_EQ(name, "zelo-poll-notif");  // the first 15 bytes
    EXPECT_NE(thread, std::this_thread::get_id());
}

// A restart starts the program's file again in the same process, without the launch arguments or the startup
// token of the first start; a quit asked for just before or after it wins.
TEST(DesktopChild, ARestartStartsTheProgramAgainUnlessAQuitComesWithIt) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    struct Case {
        const char* order;
        int exit_code;
        const char* out;
    };
    const Case cases[] = {
        {"restart-only", 3, "restarted with 0 arguments, token none\n"},
        {"quit-first", 5, ""},
        {"restart-first", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        test::TempFolder folder;
        auto environment = test::current_environment();
        test::set_environment_variable(environment, kOutputVariable, (folder.path() / "started").string());
        test::set_environment_variable(environment, "XDG_ACTIVATION_TOKEN", "first-start-token");
        auto run = run_child("quit-or-restart", environment, this_program(), {c.order, "zeloai://agents/1"});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

TEST(DesktopChild, AThrowingTaskEndsAloneWithOneLine) {
    ZELO_REQUIRE_TEST_DESKTOP(Display);
    auto run = run_child("throwing-task", test::current_environment());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "alive\n");
    EXPECT_EQ(run.err, "[zelo] task failing stopped: boom\n");
}

}  // namespace
}  // namespace zelo::gtk

// The child roles run instead of the tests when the variable names one.
int main(int argc, char** argv) {
    if (const char* role = std::getenv(zelo::gtk::kRoleVariable)) {
        int code = zelo::gtk::run_role(role, argc, argv);
        std::fflush(nullptr);
        // As the program itself leaves: no static destructors, no leak report on what GTK keeps.
        std::_Exit(code);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
