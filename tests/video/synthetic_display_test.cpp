// The synthetic black display: its frame pacing, and its HDR description
// (what the encoder signals for a synthetic HDR stream, nothing for SDR).
#include <gtest/gtest.h>

#include "platform/linux/capture/synthetic_display.h"

namespace {

  TEST(synthetic_display, hdr_metadata_only_for_an_hdr_display) {
    struct case_t {
      bool hdr;
      bool reported;
      std::uint16_t max_display_luminance;
      std::uint16_t red_x;
    };

    const case_t cases[] {
      {true, true, 1000, 35400},
      {false, false, 0, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.hdr ? "hdr" : "sdr");
      cuda::synthetic_cuda_display_t display {64, 64, 60, c.hdr};
      platf::hdr_metadata_t metadata {};
      metadata.max_display_luminance = 77;  // a stale record is overwritten either way
      EXPECT_EQ(display.get_hdr_metadata(metadata), c.reported);
      EXPECT_EQ(display.is_hdr(), c.hdr);
      EXPECT_EQ(metadata.max_display_luminance, c.max_display_luminance);
      EXPECT_EQ(metadata.display_primaries[0].x, c.red_x);
      if (c.reported) {
        EXPECT_EQ(metadata.white_point.x, 15635);
        EXPECT_EQ(metadata.white_point.y, 16450);
        EXPECT_EQ(metadata.min_display_luminance, 1);
        EXPECT_EQ(metadata.max_content_light_level, 1000);
        EXPECT_EQ(metadata.max_frame_average_light_level, 250);
        EXPECT_EQ(metadata.max_full_frame_luminance, 400);
      }
    }
  }

  TEST(synthetic_display, frames_are_an_interval_apart_but_at_least_a_millisecond) {
    struct case_t {
      int framerate;
      std::chrono::nanoseconds sleep;
    };

    const case_t cases[] {
      {240, std::chrono::nanoseconds {4'166'666}},
      {60, std::chrono::nanoseconds {16'666'666}},
      {1000, std::chrono::milliseconds {1}},
      {2000, std::chrono::milliseconds {1}},
      {0, std::chrono::seconds {1}},  // at least one frame a second
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.framerate);
      EXPECT_EQ(cuda::synthetic_frame_sleep(c.framerate), c.sleep);
    }
  }

}  // namespace
