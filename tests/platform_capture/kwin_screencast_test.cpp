// The KWin display against a real KWin: a private virtual session with
// PipeWire and WirePlumber beside it, KWin's screencast of one output handed
// to the PipeWire base, and the output listing in KWin's own order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log_capture.h"
#include "platform/linux/capture/kwin.h"
#include "pipewire_producer.h"
#include "support/environment.h"
#include "support/kwin_session.h"
#include "support/process.h"
#include "support/skip.h"
#include "session_user_child.h"

namespace {

  using namespace std::chrono_literals;

  // kwin::enumerate_displays as the session's user (with CAP_SYS_ADMIN the
  // listing answers without asking KWin); the names, one a line.
  std::vector<std::string> enumerate_as_session_user(const std::string &dir) {
    const auto out = session_user::make_output_dir(dir);
    const int code = session_user::run([&] {
      std::ofstream file {out + "/names"};
      for (const auto &name : kwin::enumerate_displays()) {
        file << name << "\n";
      }
      return 0;
    });
    if (out.empty() || code != 0) {
      return {"<child failed>"};
    }
    std::vector<std::string> names;
    std::istringstream in {test_support::slurp(out + "/names")};
    for (std::string line; std::getline(in, line);) {
      names.push_back(line);
    }
    return names;
  }

  class kwin_screencast: public testing::Test {
  protected:
    void SetUp() override {
      if (const auto why = test_support::kwin_session_t::unavailable(); !why.empty()) {
        QM_SKIP_MISSING() << why;
      }
      if (std::system("command -v pipewire >/dev/null && command -v wireplumber >/dev/null") != 0) {
        QM_SKIP_MISSING() << "pipewire or wireplumber is not installed";
      }
      test_support::kwin_session_t::options_t options;
      options.output_count = 2;
      options.width = 640;
      options.height = 360;
      // The test's program has no permission desktop file KWin would read.
      options.env = {{"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"}};
      const auto pipewire_socket = kwin.runtime_dir() + "/pipewire-0";
      options.companions = {{{"sh", "-c", pipewire_test::daemon_script()}, pipewire_socket}};
      ASSERT_TRUE(kwin.start(options)) << kwin.error();
      kwin.export_environment();
      environment_.set("PIPEWIRE_RUNTIME_DIR", kwin.runtime_dir());
      environment_.unset("PIPEWIRE_REMOTE");
      environment_.set("KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1");
      // The Wayland socket is named relative to the runtime folder, which
      // export_environment set.
    }

    void TearDown() override { kwin.stop(); }

    test_support::environment_restore_t environment_;
    test_support::kwin_session_t kwin;
  };

  TEST_F(kwin_screencast, listing_follows_kwin_order_over_positions) {
    // Virtual-1 first in KWin's order, though Virtual-0 lies left of it.
    const auto r = kwin.kscreen_doctor({"output.Virtual-1.priority.1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    kwin::wayland_connection_t probe;
    ASSERT_EQ(probe.connect(false), 0);
    ASSERT_TRUE(probe.output_order_bound());
    const auto order = probe.output_order_names;
    probe.disconnect();
    ASSERT_EQ(order, (std::vector<std::string> {"Virtual-1", "Virtual-0"}));

    EXPECT_EQ(enumerate_as_session_user(kwin.runtime_dir() + "/list"), order);
  }

  // The display's side of the test below, run by it as the session's user
  // in a process of its own; the findings go to the folder it names.
  TEST(kwin_screencast_child, DISABLED_negotiate) {
    const char *out_env = std::getenv(session_user::child_output_variable);
    ASSERT_NE(out_env, nullptr);
    const std::string out = out_env;
    const auto finish = [&](int result) {
      std::ofstream {out + "/code"} << result;
    };
    std::string text;
    int result = 1;
    // The display's negotiation has its own 1.5 s bound. WirePlumber and
    // KWin's first screencast can take longer than that to come up on a
    // loaded machine, so a consumer of ours proves both ready first.
    {
      kwin::wayland_connection_t warm;
      if (warm.connect(true) != 0 || warm.stream_output("Virtual-1") != 0) {
        std::ofstream {out + "/log"} << "the warm-up stream was refused";
        finish(3);
        return;
      }
      const auto took = pipewire_test::consumer_negotiates(warm.node_id, std::chrono::seconds {90});
      if (!took) {
        std::ofstream {out + "/log"} << "the warm-up stream never negotiated";
        finish(4);
        return;
      }
      text = "warm-up negotiated in " + std::to_string(took->count()) + " ms\n";
    }
    {
      test_support::log_capture_t log {0, "kwincast"};
      video::config_t config;
      config.width = 640;
      config.height = 360;
      config.framerate = 30;
      auto display = kwin::make_display(platf::mem_type_e::system, "Virtual-1", config);
      if (display && display->width == 640 && display->height == 360) {
        // One round of capture connects the display's own stream and
        // negotiates its format; KWin sends no frame of an output
        // nothing draws on, so the first wait ends without one.
        bool cursor = false;
        const auto status = display->capture([](std::shared_ptr<platf::img_t> &&, bool) { return false; },
                                             [&](std::shared_ptr<platf::img_t> &img) {
                                               img = display->alloc_img();
                                               return img != nullptr;
                                             },
                                             &cursor);
        text += "capture status " + std::to_string(static_cast<int>(status)) + "\n";
        result = status == platf::capture_status_e::ok ? 0 : 5;
      }
      display.reset();
      // A name no output has streams the first output of the map.
      kwin::wayland_connection_t again;
      if (again.connect(true) != 0 || again.stream_output("no-such-output") != 0 || again.selected_output != again.outputs.begin()->second) {
        result = 2;
      }
      text += log.out();
    }
    std::ofstream {out + "/log"} << text;
    finish(result);
  }

  TEST_F(kwin_screencast, negotiates_a_stream_of_the_named_output_through_the_pipewire_base) {
    // KWin hands its screencast global only to clients it can identify by
    // their /proc entry: the display runs as the session's user.
    const auto out = session_user::make_output_dir(kwin.runtime_dir() + "/cast");
    ASSERT_FALSE(out.empty());
    std::string why;
    const int ran = session_user::run_test("kwin_screencast_child.DISABLED_negotiate", out, why);
    ASSERT_EQ(ran, 0) << why << test_support::slurp(out + "/log") << kwin.log();
    const auto recorded = test_support::slurp(out + "/code");
    const int code = recorded.empty() ? -1 : std::stoi(recorded);
    const auto log = test_support::slurp(out + "/log");
    EXPECT_EQ(code, 0) << log << kwin.log();
    EXPECT_NE(log.find("[kwingrab] stream created, PipeWire node "), std::string::npos) << log;
    EXPECT_NE(log.find("[kwingrab] Screencasting output name Virtual-1 position "), std::string::npos) << log;
    EXPECT_NE(log.find("[pipewire] Streaming display 'Virtual-1'"), std::string::npos) << log;
    // The negotiation of the display's own stream: KWin's size, and the
    // stream running.
    EXPECT_NE(log.find("[pipewire] Size: 640x360\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[pipewire] PipeWire stream state: paused -> streaming\n"), std::string::npos) << log;
  }

}  // namespace
