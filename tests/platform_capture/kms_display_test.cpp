// What the KMS display decides apart from a card: its frame interval, the
// HDR metadata blob, the X11 refusal of cards without atomic mode-setting,
// and initialisation that finds nothing to capture (in a /dev of its own).
#include "platform/linux/capture/kms_display.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "platform/linux/capture/kms_monitors.h"
#include "platform/linux/capture_backends.h"
#include "support/self_child.h"
#include "support/skip.h"

namespace {

  using namespace platf::kms;

  TEST(kms_display, frame_interval_table) {
    struct case_t {
      int framerate;
      int x100;
      std::int64_t ns;
    };
    const case_t cases[] {
      {60, 0, 16'666'666},
      {0, 6000, 16'666'666},
      {30, 5994, 16'683'333},  // 60000/1001: the refresh wins over the frame rate
      {0, 2397, 41'708'333},
      {0, 2398, 41'708'333},
      {0, 14400, 6'944'444},
      {1, 0, 1'000'000'000},
      {0, 0, 0},
      {0, -6000, 0},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(frame_interval_ns(c.framerate, c.x100), c.ns) << c.framerate << ' ' << c.x100;
    }
  }

  std::vector<std::uint8_t> hdr_blob(std::uint32_t outer, std::uint8_t eotf, std::uint8_t inner, std::size_t size = 30) {
    std::vector<std::uint8_t> b(size);
    std::memcpy(b.data(), &outer, 4);
    if (size > 5) {
      b[4] = eotf;
      b[5] = inner;
    }
    for (std::size_t i = 6; i < size; ++i) {
      b[i] = static_cast<std::uint8_t>(i);
    }
    return b;
  }

  TEST(kms_display, hdr_blob_table) {
    struct case_t {
      std::vector<std::uint8_t> blob;
      bool hdr;
      std::vector<std::string> lines;
    };
    const case_t cases[] {
      {hdr_blob(0, 2, 0), true, {}},
      {hdr_blob(0, 0, 0), false, {}},
      {hdr_blob(0, 1, 0), false, {"Warning: Unsupported HDR EOTF: Traditional Gamma"}},
      {hdr_blob(0, 3, 0), false, {"Warning: Unsupported HDR EOTF: HLG"}},
      {hdr_blob(0, 7, 0), false, {"Warning: Unsupported HDR EOTF: 7"}},
      {hdr_blob(1, 2, 0), false, {"Error: Unknown HDMI_STATIC_METADATA_TYPE value: 1"}},
      {hdr_blob(0, 2, 4), false, {"Error: Unknown secondary metadata type value: 4"}},
      {hdr_blob(0, 2, 0, 29), false, {"Error: HDR metadata blob is too small: 29"}},
    };
    for (const auto &c : cases) {
      test_support::log_capture_t log {2, "kmshdr"};
      EXPECT_EQ(hdr_blob_is_hdr(c.blob), c.hdr) << ::testing::PrintToString(c.lines);
      EXPECT_EQ(log.lines(), c.lines);
    }
    // The mastering values: the 24 bytes after the two type bytes, in order;
    // the last field keeps what the caller put there.
    platf::hdr_metadata_t m {};
    m.max_full_frame_luminance = 0xBEEF;
    hdr_blob_metadata(hdr_blob(0, 2, 0), m);
    EXPECT_EQ(m.display_primaries[0].x, 6 | 7 << 8);
    EXPECT_EQ(m.white_point.y, 20 | 21 << 8);
    EXPECT_EQ(m.min_display_luminance, 24 | 25 << 8);
    EXPECT_EQ(m.max_frame_average_light_level, 28 | 29 << 8);
    EXPECT_EQ(m.max_full_frame_luminance, 0xBEEF);
  }

  TEST(kms_display, x11_refuses_cards_without_atomic_mode_setting_unless_kms_was_chosen) {
    struct case_t {
      platf::desktop_protocol_e protocol;
      const char *capture;
      bool refused;
    };
    const case_t cases[] {
      {platf::desktop_protocol_e::x11, "", true},
      {platf::desktop_protocol_e::x11, "x11", true},
      {platf::desktop_protocol_e::x11, "kms", false},
      {platf::desktop_protocol_e::wayland, "", false},
      {platf::desktop_protocol_e::none, "", false},
    };
    const auto saved_protocol = platf::desktop_protocol;
    std::string saved_capture;
    {
      std::shared_lock lock {config::config_lock};
      saved_capture = config::video.capture;
    }
    for (const auto &c : cases) {
      platf::desktop_protocol = c.protocol;
      {
        std::unique_lock lock {config::config_lock};
        config::video.capture = c.capture;
      }
      EXPECT_EQ(refuse_without_atomic(), c.refused) << static_cast<int>(c.protocol) << ' ' << c.capture;
    }
    platf::desktop_protocol = saved_protocol;
    std::unique_lock lock {config::config_lock};
    config::video.capture = saved_capture;
  }

  TEST(kms_display_child, DISABLED_run) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      QM_SKIP_MACHINE() << "no private mount namespace: " << std::strerror(errno);
    }
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mkdir("/dev/dri", 0755), 0);
    // A card entry that is no DRM device, and a render node name.
    ASSERT_EQ(mknod("/dev/dri/card0", S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod("/dev/dri/renderD128", S_IFCHR | 0666, makedev(1, 3)), 0);
    publish_scan({});

    const std::string scenario = test_support::child_scenario();
    test_support::log_capture_t log {2, "kmsinit"};
    video::config_t config;
    config.framerate = scenario == "no_interval" ? 0 : 60;
    EXPECT_EQ(make_display(platf::mem_type_e::vulkan, scenario == "unknown_name" ? "HDMI-A-9" : "", config), nullptr);
    const auto lines = log.lines();
    if (scenario == "no_interval") {
      // Both variants are tried; each refuses the same way.
      EXPECT_EQ(lines, (std::vector<std::string> {"Error: Invalid KMS capture frame interval.", "Warning: libgbm not initialized"}))
        << ::testing::PrintToString(lines);
    } else if (scenario == "unknown_name") {
      // No monitor of that name: nothing is opened, nothing logged.
      EXPECT_EQ(lines, std::vector<std::string> {"Warning: libgbm not initialized"}) << ::testing::PrintToString(lines);
    } else {
      // The card entry is opened, refused, and no plane is found.
      EXPECT_EQ(lines, (std::vector<std::string> {"Error: Couldn't obtain a valid DRM driver identity for: /dev/dri/card0", "Warning: libgbm not initialized"}))
        << ::testing::PrintToString(lines);
    }
  }

  class kms_display_init: public ::testing::TestWithParam<std::string> {};

  TEST_P(kms_display_init, finds_nothing_to_capture) {
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("kms_display_child.DISABLED_run", GetParam()));
  }

  INSTANTIATE_TEST_SUITE_P(scenarios, kms_display_init, ::testing::Values("no_interval", "unknown_name", "no_card"));

}  // namespace
