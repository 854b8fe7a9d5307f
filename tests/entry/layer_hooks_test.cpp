// What start-up connects between the layers, seen from the lower layer: the
// KMS display's VAAPI check asks for the HEVC profiles that probing settled
// on. In a child, since the hooks are the process's for good.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "entry/entry.h"
#include "foundation/mail.h"
#include "platform/linux/graphics/vaapi_display.h"
#include "support/host_config.h"
#include "support/self_child.h"
#include "video/video.h"

using namespace std::chrono_literals;

TEST(layer_hooks_child, DISABLED_hevc_mode) {
  if (!mail::process_mail) {
    mail::process_mail = std::make_shared<safe::mail_raw_t>();
  }
  EXPECT_EQ(va::active_hevc_mode(), 0) << "nothing connected yet";
  video::active_hevc_mode = 3;
  EXPECT_EQ(va::active_hevc_mode(), 0) << "nothing connected yet";
  entry::install_layer_hooks();
  for (const int mode : {3, 2, 1, 0}) {
    video::active_hevc_mode = mode;
    EXPECT_EQ(va::active_hevc_mode(), mode);
  }
}

TEST(layer_hooks, the_kms_vaapi_check_follows_the_probed_hevc_mode) {
  test_support::host_config_dir_t dir {"layer-hooks"};
  test_support::process_options_t options;
  options.env = dir.env();
  options.timeout = 60s;
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("layer_hooks_child.DISABLED_hevc_mode", "hevc", options));
}
