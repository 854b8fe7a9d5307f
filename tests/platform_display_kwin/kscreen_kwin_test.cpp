// KScreen access and the device list against a real KWin, and the session
// fixture's own promises (other tests build on them).
#include "platform/linux/display/kscreen.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "kwin_fixture.h"
#include "platform/linux/display/device_json.h"

namespace {

  namespace lpd = platf::linux_private_display;

  using kscreen_on_kwin = kwin_fixture::kwin_desktop;

  TEST_F(kscreen_on_kwin, the_host_reads_the_session_outputs) {
    const auto doc = lpd::query_kscreen();
    ASSERT_TRUE(doc);
    ASSERT_EQ(lpd::kjson::elements((*doc)["outputs"]).size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const auto *o = lpd::find_kscreen_output(*doc, "Virtual-" + std::to_string(i));
      ASSERT_NE(o, nullptr) << i;
      EXPECT_TRUE(lpd::kjson::flag(*o, "connected"));
      EXPECT_TRUE(lpd::kjson::flag(*o, "enabled"));
      // KWin's virtual outputs cannot switch HDR.
      EXPECT_FALSE(lpd::kjson::exposes_hdr(*o));
    }
  }

  // The exact text the console parses: compact, sorted keys, "info" only
  // for enabled outputs of a detailed list, rates in thousandths.
  TEST_F(kscreen_on_kwin, device_list_text) {
    const auto off = kwin.kscreen_doctor({"output.Virtual-2.disable"});
    ASSERT_EQ(off.exit_code, 0) << off.err;
    const auto device = [](int i, const std::string &info) {
      const auto name = "Virtual-" + std::to_string(i);
      return R"({"device_id":")" + name + R"(","display_name":")" + name + R"(","edid":null,"friendly_name":")" + name +
             R"(","info":)" + info + R"(,"monitor_device_path":"","supported_refresh_rates":)" +
             (info == "null" ? "[]" : R"([{"denominator":1000,"numerator":60000}])") + "}";
    };
    const auto info = [](int x, bool primary) {
      return R"({"hdr_state":null,"origin_point":{"x":)" + std::to_string(x) + R"(,"y":0},"primary":)" +
             (primary ? "true" : "false") +
             R"(,"refresh_rate":{"type":"double","value":60.0},"resolution":{"height":1080,"width":1920},)"
             R"("resolution_scale":{"type":"double","value":1.0}})";
    };
    EXPECT_EQ(platf::linux_display::enumerate_devices_json(true),
              "[" + device(0, info(0, true)) + "," + device(1, info(1920, false)) + "," + device(2, "null") + "]");
    EXPECT_EQ(platf::linux_display::enumerate_devices_json(false),
              "[" + device(0, "null") + "," + device(1, "null") + "," + device(2, "null") + "]");
  }

  // stop() must leave nothing running (a leaked KWin would hold the
  // machine's memory for the rest of the run) and give back the
  // environment.
  TEST(kwin_session, stop_ends_the_whole_session_and_restores_the_environment) {
    if (const auto why = test_support::kwin_session_t::unavailable(); !why.empty()) {
      QM_SKIP_MISSING() << why;
    }
    const char *path_before = std::getenv("PATH");
    const std::string path {path_before ? path_before : ""};
    ::setenv("WAYLAND_DISPLAY", "before", 1);
    test_support::kwin_session_t session;
    ASSERT_TRUE(session.start()) << session.error();
    session.export_environment();
    EXPECT_EQ(std::string {std::getenv("WAYLAND_DISPLAY")}, session.socket_name());
    const pid_t group = session.pid();
    ASSERT_GT(group, 0);
    const auto listed = session.kscreen_doctor({"-o"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("Virtual-0"), std::string::npos);
    session.stop();
    errno = 0;
    EXPECT_EQ(::kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "a process of the session outlived stop()";
    EXPECT_EQ(std::string {std::getenv("WAYLAND_DISPLAY")}, "before");
    EXPECT_EQ(std::string {std::getenv("PATH")}, path);
    ::unsetenv("WAYLAND_DISPLAY");
  }

}  // namespace
