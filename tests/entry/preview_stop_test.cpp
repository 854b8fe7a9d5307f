// The browser preview's capture stop with the layers wired as start-up wires
// them: the display side's stop decision asks the preview whether it is
// still active, which takes the capture lock the stop holds.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "confighttp/webrtc_stream.h"
#include "entry/entry.h"
#include "foundation/mail.h"
#include "stream/session.h"
#include "support/host_config.h"
#include "support/self_child.h"

using namespace std::chrono_literals;

TEST(preview_stop_child, DISABLED_run) {
  if (!mail::process_mail) {
    mail::process_mail = std::make_shared<safe::mail_raw_t>();
  }
  entry::install_layer_hooks();
  // A launch happened, so the stop reaches the display side's decision.
  stream::launch_noted = true;
  auto &capture = webrtc_stream::capture_state();
  {
    std::lock_guard lock {capture.lock};
    capture.running = true;
    capture.target = std::make_shared<std::array<std::uint8_t, 16>>();
  }
  std::mutex gate_mutex;
  std::unique_lock gate {gate_mutex};
  bool token = false;
  webrtc_stream::stop_idle_capture(gate, &token);
  EXPECT_FALSE(capture.running);
  EXPECT_FALSE(stream::launch_noted) << "the display side decided nothing";
  std::lock_guard lock {capture.lock};
  EXPECT_FALSE(capture.stopping);
}

// In a child: a self-deadlock would hang it (and everything after it).
TEST(preview_stop, the_stop_reaches_the_display_decision_without_deadlock) {
  test_support::host_config_dir_t dir {"preview-stop"};
  test_support::process_options_t options;
  options.env = dir.env();
  options.timeout = 60s;
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("preview_stop_child.DISABLED_run", "stop", options));
}
