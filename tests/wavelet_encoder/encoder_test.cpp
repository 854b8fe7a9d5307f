// The host encoder before any GPU work: frames it skips (no budget, a
// repeated or earlier time, nothing captured) and images it refuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/log_capture.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "video/wavelet_codec.h"

namespace {

  std::size_t count_lines(const std::vector<std::string> &lines, const std::string &needle) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(needle) != std::string::npos; }));
  }

  sablewave::host::encoder_params_t params(int kbps = 20000) {
    sablewave::host::encoder_params_t p;
    p.width = 128;
    p.height = 128;
    p.framerate = 60;
    p.bitrate_kbps = kbps;
    p.packet_size = 1024;
    p.frame_byte_cap = 1008u * 4000 - 8;
    p.nominal_interval_s = 1.0 / 60;
    p.measured_interval_s = 1.0 / 60;
    return p;
  }

  // A memory image with 3 bytes per pixel: refused with -1 whenever the
  // encoder gets as far as looking at it.
  struct odd_image_t: platf::img_t {
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(128 * 128 * 3);
    odd_image_t() {
      data = pixels.data();
      width = height = 128;
      pixel_pitch = 3;
      row_pitch = 384;
    }
  };

  int encode(sablewave::host::encoder_t &e, const platf::img_t &image) {
    std::vector<std::uint8_t> out {1, 2, 3};
    std::uint64_t critical = 9;
    const int r = e.encode(image, out, critical);
    if (r != 0) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(critical, 0u);
    }
    return r;
  }

}  // namespace

TEST(wavelet_encoder, frames_without_budget_are_skipped_before_the_gpu) {
  odd_image_t image;
  {
    auto e = sablewave::host::make_encoder(params(0));
    EXPECT_EQ(encode(*e, image), 1) << "bitrate 0";
    e->set_bitrate(20000);
    test_support::log_capture_t logs {0, "odd"};
    EXPECT_EQ(encode(*e, image), -1) << "a bitrate gives a budget";
    EXPECT_EQ(count_lines(logs.lines(), "Error: SableWave: unsupported RAM capture format"), 1u);
  }
  {
    // An earlier time skips the frame and leaves the stored time: the next
    // frame, 1 µs after the first, gets under 16 bytes.
    auto e = sablewave::host::make_encoder(params());
    e->on_frame_time(1'000'000'000);
    e->on_frame_time(500'000'000);
    EXPECT_EQ(encode(*e, image), 1) << "earlier time";
    e->on_frame_time(1'000'001'000);
    EXPECT_EQ(encode(*e, image), 1) << "1 µs after the stored time";
    e->on_frame_time(1'016'668'000);
    EXPECT_EQ(encode(*e, image), -1) << "a frame interval later";
    e->on_frame_time(1'016'668'000);
    EXPECT_EQ(encode(*e, image), 1) << "repeated time";
  }
}

TEST(wavelet_encoder, images_without_a_frame_are_skipped) {
  auto e = sablewave::host::make_encoder(params());
  platf::img_t empty;
  EXPECT_EQ(encode(*e, empty), 1) << "no pixels";

  egl::img_descriptor_t d;
  d.sequence = 0;
  d.sd.fds[0] = 0;
  EXPECT_EQ(encode(*e, d), 1) << "nothing captured yet";
  d.sequence = 4;
  d.sd.fds[0] = -1;
  EXPECT_EQ(encode(*e, d), 1) << "no first plane";
}
