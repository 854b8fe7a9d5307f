// The host's tray on a Wayland desktop whose compositor is killed and
// started again on the same socket (a crash and a new login): the tray ends
// with one line, the host serves throughout, and the tray comes back on the
// new compositor by itself, without a toolkit complaint on the way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desktop_fixture.h"
#include "platform_capture/sway_session.h"
#include "stream_host.h"

namespace {

  using namespace std::chrono_literals;

  class tray_return_e2e: public e2e::desktop_fixture_t {
  protected:
    void SetUp() override { start_desktop("640x360x24"); }
  };

  bool open_to_the_host(const wayland_test::sway_session_t &sway) {
    const auto socket = sway.runtime_dir() + "/" + wayland_test::sway_session_t::socket_name;
    return chmod(sway.runtime_dir().c_str(), 0711) == 0 && chmod(socket.c_str(), 0777) == 0;
  }

  TEST_F(tray_return_e2e, the_tray_comes_back_with_its_restarted_compositor) {
    if (!wayland_test::sway_session_t::available()) {
      QM_SKIP_MISSING() << "sway is not installed (make deps)";
    }
    wayland_test::sway_session_t sway;
    ASSERT_TRUE(sway.start()) << sway.error();
    // The host runs without capabilities: sway's folder and socket let it in.
    ASSERT_TRUE(open_to_the_host(sway));
    e2e::stream_host_options_t options;
    options.env = host_env();
    options.system_tray = true;
    // Wayland alone: the toolkit has no X server to fall back on.
    options.env.erase("DISPLAY");
    options.unset_env = {"DISPLAY"};
    options.env["WAYLAND_DISPLAY"] = sway.runtime_dir() + "/" + wayland_test::sway_session_t::socket_name;
    e2e::stream_host_t host {"tray-return", options};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.wait_output("System tray created", 30s)) << host.out() << host.err();

    sway.stop(SIGKILL);
    EXPECT_TRUE(host.wait_output("System tray ended: its Wayland compositor went away", 10s)) << host.out() << host.err();
    ASSERT_TRUE(sway.start()) << sway.error();
    ASSERT_TRUE(open_to_the_host(sway));
    EXPECT_TRUE(host.wait_output("System tray created", 30s, 2)) << host.out() << host.err();
    EXPECT_EQ(host.count("System tray ended"), 1u) << host.out();
    EXPECT_EQ(host.err().find("Gtk-CRITICAL"), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("Gdk-CRITICAL"), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("Error reading events from display"), std::string::npos) << host.err();
    EXPECT_TRUE(host.alive());
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
