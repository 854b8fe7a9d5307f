// Tray: the status item, its menu and notifications on a private session
// bus with python3-dbusmock as the desktop's watcher and notification
// daemon, under Xvfb; and the retries without a display.
#include "integration/tray.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <csignal>
#include <regex>

#include "foundation/task_pool.h"
#include "integration/namespace_support.h"
#include "support/self_child.h"
#include "support/skip.h"
#include "support/xvfb.h"
#include "tray_log.h"

namespace {

  using namespace std::chrono_literals;
  using integration_test::run_ok;
  using integration_test::wait_until;

  using integration_test::collect_tray_log;
  using integration_test::tray_logged;

  std::string call(const std::vector<std::string> &args) {
    std::vector<std::string> argv {"gdbus", "call", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    run_ok(argv, &out);
    return out;
  }

  TEST(tray_child, DISABLED_run) {
    const auto scenario = test_support::child_scenario();
    system_tray::set_log_hook(collect_tray_log);
    process_task_pool.start();
    if (scenario == "no_display") {
      system_tray::set_retry_pause(5ms);
      EXPECT_EQ(system_tray::run(), 1);
      for (int attempt = 1; attempt <= 30; ++attempt) {
        EXPECT_EQ(tray_logged("2 Failed to create system tray (attempt " + std::to_string(attempt) + ")"), 1) << attempt;
      }
      EXPECT_EQ(tray_logged("3 gtk_init_check() failed"), 30);
      EXPECT_EQ(tray_logged("2 Failed to create system tray after retries"), 1);
      EXPECT_FALSE(system_tray::is_running());
      system_tray::post_update({});  // a post without a tray does nothing, without waiting
      process_task_pool.stop();
      return;
    }

    if (scenario == "x_server_lost") {
      system_tray::start_thread();
      ASSERT_TRUE(wait_until([] { return system_tray::is_running(); }, 20s));
      // The desktop's X server ends under the tray: only the tray ends.
      ASSERT_EQ(::kill(std::stoi(std::getenv("QM_XVFB_PID")), SIGKILL), 0);
      EXPECT_TRUE(wait_until([] { return !system_tray::is_running(); }, 20s));
      EXPECT_EQ(tray_logged("2 System tray ended: its X server went away"), 1);
      EXPECT_EQ(tray_logged("2 A lost X server will end the host while the tray runs"), 0);
      system_tray::post_update({});  // nothing left to apply it, no wait
      system_tray::stop();
      process_task_pool.stop();
      return;
    }

    std::atomic<int> quits {0}, stops {0}, clicks {0};
    system_tray::set_actions({
      {},
      [&] {
        ++stops;
        // What ending an application posts, from the action's thread.
        system_tray::show_application_stopped("Game <&>");
      },
      {},
      {},
      [&] {
        ++quits;
      },
      {},
    });
    system_tray::start_thread();
    ASSERT_TRUE(wait_until([] { return system_tray::is_running(); }, 20s));
    EXPECT_EQ(tray_logged("1 System tray created"), 1);

    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const std::string self = g_dbus_connection_get_unique_name(bus);
    const std::string item = "/org/ayatana/NotificationItem/tray_id";
    std::string icon;
    EXPECT_TRUE(wait_until([&] {
      icon = call({"--dest", self, "--object-path", item, "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                   "IconName"});
      return icon.find("'veltra-tray'") != std::string::npos;
    }, 10s)) << icon;
    const auto layout = [&] {
      return call({"--dest", self, "--object-path", item + "/Menu", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']"});
    };
    auto menu = layout();
    for (const char *label : {"Open Quillmere", "Reload Apps", "Check for Update", "Restart", "Quit"}) {
      EXPECT_NE(menu.find(std::string {"'label': <'"} + label + "'>"), std::string::npos) << label << "\n" << menu;
    }

    // Streaming: entry 3 names the application.
    system_tray::show_streaming_started("Portal 2");
    EXPECT_TRUE(wait_until([&] { return layout().find("'Force close [Portal 2]'") != std::string::npos; }, 10s)) << layout();
    EXPECT_EQ(system_tray::shown_state().notification_title, "App launched");

    // A notification with a click action, recorded by the mock daemon.
    auto state = system_tray::current_state();
    state.icon = "veltra-tray";
    state.notification_icon = "veltra-tray";
    state.notification_title = "New update available (Stable)";
    state.notification_text = "Version 2.0.1";
    state.notification_callback = [&] {
      ++clicks;
    };
    system_tray::post_update(state);
    const std::string notify_log = std::getenv("QM_NOTIFY_LOG");
    std::string recorded;
    EXPECT_TRUE(wait_until([&] {
      recorded = test_support::slurp(notify_log);
      return recorded.find("\"veltra-tray\" \"New update available (Stable)\" \"Version 2.0.1\" [\"default\", \"Default\"]") !=
             std::string::npos;
    }, 10s)) << recorded;
    call({"--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications", "--method",
          "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.Notifications", "ActionInvoked", "us", "[<uint32 2>, <'default'>]"});
    EXPECT_TRUE(wait_until([&] { return clicks.load() == 1; }, 10s));

    // Names in bodies are not markup.
    system_tray::show_streaming_started("A&B <i>");
    EXPECT_TRUE(wait_until([&] { return test_support::slurp(notify_log).find("\"A&amp;B &lt;i&gt; launched.\"") != std::string::npos; }, 10s))
      << test_support::slurp(notify_log);

    // Eight posters: every state is applied, one after the other.
    std::vector<std::thread> posters;
    for (int i = 0; i < 8; ++i) {
      posters.emplace_back([i] {
        auto s = system_tray::current_state();
        s.tooltip = "poster " + std::to_string(i);
        s.notification_text.clear();
        system_tray::post_update(s);
        EXPECT_NE(system_tray::shown_state().tooltip, "");
      });
    }
    for (auto &t : posters) {
      t.join();
    }
    EXPECT_EQ(system_tray::shown_state().tooltip.rfind("poster ", 0), 0u);

    // A menu entry whose action posts a state: no deadlock with the tray
    // thread. The process task pool is busy meanwhile (as with a long input
    // timer): the action does not wait for it.
    std::atomic<bool> pool_free {false};
    process_task_pool.push([&] {
      for (int i = 0; i < 1500 && !pool_free.load(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
    });
    const std::regex entry {R"(\((\d+), \{'label': <'Force close \[A&B <i>\]'>)"};
    std::smatch m;
    menu = layout();
    ASSERT_TRUE(std::regex_search(menu, m, entry)) << menu;
    call({"--dest", self, "--object-path", item + "/Menu", "--method", "com.canonical.dbusmenu.Event", m[1].str(), "clicked", "<0>", "0"});
    EXPECT_TRUE(wait_until([&] { return stops.load() == 1 && system_tray::shown_state().notification_title == "Application Stopped"; }, 10s));
    pool_free = true;
    EXPECT_TRUE(wait_until([&] { return layout().find("'Reload Apps'") != std::string::npos; }, 10s));
    EXPECT_EQ(tray_logged("1 Force stop from system tray"), 1);

    const std::regex quit {R"(\((\d+), \{'label': <'Quit'>)"};
    menu = layout();
    ASSERT_TRUE(std::regex_search(menu, m, quit)) << menu;
    call({"--dest", self, "--object-path", item + "/Menu", "--method", "com.canonical.dbusmenu.Event", m[1].str(), "clicked", "<0>", "0"});
    EXPECT_TRUE(wait_until([&] { return quits.load() == 1 && stops.load() == 2; }, 10s));
    EXPECT_EQ(tray_logged("1 Quitting from system tray"), 1);

    // Stop while a post is on its way: both return, no notification is left.
    std::thread late {[] {
      system_tray::show_streaming_paused("Portal 2");
    }};
    system_tray::stop();
    late.join();
    EXPECT_FALSE(system_tray::is_running());
    EXPECT_NE(test_support::slurp(notify_log).find("CloseNotification"), std::string::npos);
    g_object_unref(bus);
    process_task_pool.stop();
  }

  TEST(tray, retries_without_a_display_and_gives_up) {
    auto options = test_support::process_options_t {};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.timeout = 60s;
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("tray_child.DISABLED_run", "no_display", options));
  }

  // GDK's own handler for a lost X connection ends the process; the host
  // outlives its desktop's X server, tray or not.
  TEST(tray, a_vanished_x_server_ends_the_tray_not_the_host) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::xvfb_t x;
    ASSERT_TRUE(x.start()) << x.error();
    auto options = x.child_options(60s);
    options.env["QM_XVFB_PID"] = std::to_string(x.pid());
    // No desktop bus: else D-Bus would start one for the X display, which
    // outlives the child holding its output open.
    test_support::temp_dir_t dir {"tray-x"};
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir.path + "/no-bus";
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("tray_child.DISABLED_run", "x_server_lost", options));
  }

  TEST(tray, shows_its_item_menu_and_notifications_on_a_desktop_bus) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    if (!run_ok({"/usr/bin/python3", "-c", "import dbusmock"})) {
      QM_SKIP_MISSING() << "python3-dbusmock is not installed (scripts/install-deps)";
    }
    test_support::xvfb_t x;
    ASSERT_TRUE(x.start()) << x.error();
    test_support::temp_dir_t dir {"tray"};
    const auto socket = dir.path + "/bus";
    const auto conf = dir.path + "/session.conf";
    std::ofstream {conf} << "<busconfig><type>session</type><listen>unix:path=" << socket
                         << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    integration_test::daemon_t bus {{"dbus-daemon", "--nofork", "--config-file=" + conf}};
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }, 10s));
    const std::string address = "unix:path=" + socket;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const auto notify_log = dir.path + "/notify.log";
    integration_test::daemon_t notifications {{"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-l", notify_log}};
    integration_test::daemon_t watcher {{"/usr/bin/python3", "-m", "dbusmock", "--session", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                         "org.kde.StatusNotifierWatcher"}};
    const auto on_watcher = [](std::vector<std::string> args) {
      std::vector<std::string> argv {"--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher", "--method"};
      argv.insert(argv.end(), args.begin(), args.end());
      return call(argv);
    };
    ASSERT_TRUE(wait_until([&] {
      return on_watcher({"org.freedesktop.DBus.Mock.AddMethod", "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", ""})
               .find("()") != std::string::npos;
    }, 20s));
    on_watcher({"org.freedesktop.DBus.Mock.AddMethod", "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost", "s", "", ""});
    on_watcher({"org.freedesktop.DBus.Mock.AddProperty", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered", "<true>"});
    on_watcher({"org.freedesktop.DBus.Mock.AddProperty", "org.kde.StatusNotifierWatcher", "ProtocolVersion", "<0>"});
    on_watcher({"org.freedesktop.DBus.Mock.AddProperty", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", "<@as []>"});
    ASSERT_TRUE(wait_until([] {
      return call({"--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications", "--method",
                   "org.freedesktop.Notifications.GetServerInformation"})
               .find("mock-notify") != std::string::npos;
    }, 20s));

    auto options = x.child_options(60s);
    options.env["DBUS_SESSION_BUS_ADDRESS"] = address;
    options.env["QM_NOTIFY_LOG"] = notify_log;
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("tray_child.DISABLED_run", "desktop", options));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

}  // namespace
