// Tray: its X server goes away and comes back on the same display; the tray
// ends with one line and returns by itself on the new server, with no
// toolkit complaint on the way, and its loop sleeps again once it is back.
#include "integration/tray.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <time.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "foundation/task_pool.h"
#include "integration/namespace_support.h"
#include "support/self_child.h"
#include "support/skip.h"
#include "support/xvfb.h"
#include "tray_log.h"

namespace {

  using namespace std::chrono_literals;
  using integration_test::wait_until;

  using integration_test::collect_tray_log;
  using integration_test::tray_logged;

  std::atomic<int> toolkit_complaints {0};

  // Idle, the loop wakes a few times a second at most; a loop that never
  // sleeps goes round about a hundred thousand times a second and takes a
  // whole core.
  constexpr auto idle_window = 2s;
  constexpr int idle_loop_bound = 200;
  constexpr auto idle_cpu_bound = 500ms;

  std::chrono::nanoseconds process_cpu_time() {
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds {ts.tv_sec} + std::chrono::nanoseconds {ts.tv_nsec};
  }

  TEST(tray_return_child, DISABLED_run) {
    // Its own server, which it ends and starts again on the same number.
    test_support::xvfb_t x;
    ASSERT_TRUE(x.start_apart("640x480x24", {})) << x.error();
    // Before any thread of the tray starts.
    setenv("DISPLAY", x.display().c_str(), 1);
    g_log_set_handler("Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), [](const gchar *, GLogLevelFlags, const gchar *, gpointer) { ++toolkit_complaints; }, nullptr);
    g_log_set_handler("Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), [](const gchar *, GLogLevelFlags, const gchar *, gpointer) { ++toolkit_complaints; }, nullptr);
    system_tray::set_log_hook(collect_tray_log);
    system_tray::set_retry_pause(100ms);
    process_task_pool.start();
    system_tray::start_thread();
    ASSERT_TRUE(wait_until([] { return system_tray::is_running(); }, 20s));

    x.kill(SIGKILL);
    EXPECT_TRUE(wait_until([] { return tray_logged("2 System tray ended: its X server went away") == 1; }, 20s));
    ASSERT_TRUE(x.restart()) << x.error();
    EXPECT_TRUE(wait_until([] { return tray_logged("1 System tray created") == 2; }, 30s));
    EXPECT_TRUE(wait_until([] { return system_tray::is_running(); }, 5s));
    system_tray::post_update(system_tray::current_state());  // applied on the new display

    // Nothing to do now: the loop waits for events of the new display only.
    const auto loops_before = tray_logged("0 System tray loop");
    const auto cpu_before = process_cpu_time();
    std::this_thread::sleep_for(idle_window);  // the window measured, not a wait for a state
    const auto loops = tray_logged("0 System tray loop") - loops_before;
    const auto cpu = process_cpu_time() - cpu_before;
    EXPECT_LT(loops, idle_loop_bound) << "loop iterations in " << idle_window.count() << " s";
    EXPECT_LT(cpu, idle_cpu_bound) << "CPU time in " << idle_window.count() << " s: " << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count() << " ms";
    EXPECT_EQ(tray_logged("1 System tray waits for its display to come back"), 1);
    EXPECT_EQ(tray_logged("2 A lost X server will end the host while the tray runs"), 0);
    EXPECT_EQ(toolkit_complaints.load(), 0);
    system_tray::stop();
    process_task_pool.stop();
    x.kill(SIGTERM);
  }

  TEST(tray, comes_back_when_its_x_server_returns) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::process_options_t options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
    options.timeout = 90s;
    // No desktop bus: else D-Bus would start one for the X display.
    test_support::temp_dir_t dir {"tray-return"};
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir.path + "/no-bus";
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("tray_return_child.DISABLED_run", "x_server_back", options));
  }

}  // namespace
