// Platform start-up against a real X server: a private Xvfb records the X11
// backend; with WAYLAND_DISPLAY set as well the session counts as Wayland
// and X11 is never probed. Each run happens in a child, since the probe's
// results are process-wide.
#include "platform/linux/capture/platform_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <unistd.h>

#include "foundation/log_capture.h"
#include "platform/linux/capture_backends.h"
#include "support/self_child.h"
#include "support/skip.h"
#include "support/xvfb.h"

using platf::capture_backend_e;

namespace {

  constexpr const char *capture_child_test = "x11_capture_child.DISABLED_run";

  bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  const std::map<std::string, std::function<void()>> &capture_scenarios() {
    static const std::map<std::string, std::function<void()>> table {
      {"x11_session",
       [] {
         test_support::log_capture_t log {0, "x11"};
         auto platform = platf::init();
         ASSERT_NE(platform, nullptr);
         EXPECT_EQ(platf::desktop_protocol, platf::desktop_protocol_e::x11);
         EXPECT_TRUE(platf::has_capture_backend(capture_backend_e::x11));
         EXPECT_FALSE(platf::has_capture_backend(capture_backend_e::kms));
         const auto names = platf::display_names(platf::mem_type_e::system);
         ASSERT_FALSE(names.empty());
         EXPECT_EQ(names.front(), "0");
         const auto lines = log.lines();
         EXPECT_TRUE(contains(lines, "Info: Detecting displays"));
         EXPECT_FALSE(contains(lines, "Error: Unable to initialize capture method"));
       }},
      {"wayland_hides_x11",
       [] {
         test_support::log_capture_t log {0, "x11"};
         auto platform = platf::init();
         EXPECT_EQ(platform, nullptr);
         EXPECT_EQ(platf::desktop_protocol, platf::desktop_protocol_e::wayland);
         EXPECT_EQ(platf::capture_backends, 0u);
         const auto lines = log.lines();
         EXPECT_FALSE(contains(lines, "Info: Detecting displays"));
         EXPECT_TRUE(contains(lines, "Error: Unable to initialize capture method"));
       }},
    };
    return table;
  }

}  // namespace

TEST(x11_capture_child, DISABLED_run) {
  const auto &table = capture_scenarios();
  auto it = table.find(test_support::child_scenario());
  ASSERT_NE(it, table.end()) << "unknown scenario '" << test_support::child_scenario() << "'";
  it->second();
}

class x11_capture: public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    ASSERT_TRUE(xvfb_.start()) << xvfb_.error();
  }

  test_support::process_options_t options(bool with_wayland) {
    test_support::process_options_t o;
    o.env["DISPLAY"] = xvfb_.display();
    o.unset_env = {"GAMESCOPE_WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
    if (with_wayland) {
      o.env["WAYLAND_DISPLAY"] = "quillmere-test-none";
      // No session bus either (else GDBus would start one for the X
      // display), so no desktop portal answers for this session.
      o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-test-bus";
    } else {
      o.unset_env.push_back("WAYLAND_DISPLAY");
    }
    return o;
  }

  test_support::xvfb_t xvfb_;
};

TEST_F(x11_capture, init_records_x11_under_xvfb) {
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(capture_child_test, "x11_session", options(false)));
}

TEST_F(x11_capture, wayland_session_never_probes_x11) {
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(capture_child_test, "wayland_hides_x11", options(true)));
}
