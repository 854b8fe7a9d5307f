// A stream session's whole video path against a private Xvfb: start-up
// probing picks libx264 with every GPU candidate refused for its own reason,
// the session capture cycle captures the X screen, encodes and posts
// packets, and five seconds of them decode to the screen's picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <thread>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "foundation/mail.h"
#include "platform/linux/capture/platform_init.h"
#include "platform/linux/services.h"
#include "support/self_child.h"
#include "support/skip.h"
#include "support/xvfb.h"
#include "video/packets.h"
#include "video/video.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include "x11_screen.h"

namespace {

  constexpr const char *stream_child_test = "x11_stream_child.DISABLED_run";

  using x11_test::count;
  using x11_test::paint_halves;

  std::array<int, 3> rgb_at(const std::string &rgb, int x, int y) {
    const auto *p = reinterpret_cast<const std::uint8_t *>(rgb.data()) + (static_cast<std::size_t>(y) * 1280 + static_cast<std::size_t>(x)) * 3;
    return {p[0], p[1], p[2]};
  }

  void expect_near(const std::array<int, 3> &got, const std::array<int, 3> &want) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(got[i], want[i], 16) << "channel " << i;
    }
  }

  void stream_five_seconds() {
    test_support::log_capture_t log {0, "x11stream"};
    auto platform = platf::init();
    ASSERT_NE(platform, nullptr);
    mail::process_mail = std::make_shared<safe::mail_raw_t>();
    {
      std::unique_lock lk {config::config_lock};
      config::video.encoder.clear();
      config::video.minimum_fps_target = 20;
    }
    const auto painted = paint_halves();

    ASSERT_EQ(video::probe_encoders(), 0) << [&] {
      std::string all;
      for (const auto &l : log.lines()) {
        all += l + '\n';
      }
      return all;
    }();
    {
      const auto lines = log.lines();
      for (const char *line : {"Info: Encoder [nvenc] failed", "Info: Encoder [nvenc_legacy] failed", "Info: Encoder [vulkan] failed", "Info: Encoder [vaapi] failed",
                               "Error: Couldn't load cuda: -1",
                               "Error: Could not initialize x11 display with the given hw device type", "Info: Found H.264 encoder: libx264 [software]"}) {
        EXPECT_GE(count(lines, line), 1u) << line;
      }
      // No render node here: the VAAPI device cannot open one.
      const auto vaapi_open = "Error: Couldn't open " + platf::render_device_path() + ": ";
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(vaapi_open); })) << vaapi_open;
    }

    auto packets = mail::process_mail->queue<video::packet_t>(mail::video_packets);
    auto session_mail = std::make_shared<safe::mail_raw_t>();
    video::config_t config;
    config.width = 1280;
    config.height = 720;
    config.framerate = 60;
    config.framerate_millihz = 60000;
    config.bitrate = 8000;
    config.slices_per_frame = 1;
    config.encoder_csc_mode = 2;
    int session_tag = 0;
    std::thread video_thread {[&] { video::capture_async(session_mail, config, &session_tag); }};

    const auto dir = std::filesystem::path {test_support::make_temp_dir("x11stream")};
    const auto file = dir / "capture.h264";
    std::ofstream out {file, std::ios::binary};
    bool first_seen = false;
    bool first_idr = false;
    std::size_t packet_count = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds {5};
    while (std::chrono::steady_clock::now() < end) {
      auto packet = packets->pop(std::chrono::milliseconds {50});
      if (!packet || packet->channel_data != &session_tag) {
        continue;
      }
      if (!first_seen) {
        first_seen = true;
        first_idr = packet->is_idr();
      }
      const auto bytes = video::apply_replacements(*packet);
      out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      ++packet_count;
    }
    out.close();
    session_mail->event<bool>(mail::shutdown)->raise(true);
    video_thread.join();

    EXPECT_TRUE(first_idr) << "the first packet is a key frame";
    EXPECT_GE(packet_count, 100u);

    const auto probe = test_support::run_process({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames,width,height,codec_name", "-of", "default=nw=1", file.string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("width=1280"), std::string::npos) << probe.out;
    const auto at = probe.out.find("nb_read_frames=");
    ASSERT_NE(at, std::string::npos) << probe.out;
    EXPECT_GE(std::stoi(probe.out.substr(at + 15)), 100) << probe.out;

    const auto raw = dir / "frame.rgb";
    const auto decode = test_support::run_process({"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "select=eq(n\\,60)", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", raw.string()});
    ASSERT_EQ(decode.exit_code, 0) << decode.err;
    std::ifstream in {raw, std::ios::binary};
    const std::string rgb {std::istreambuf_iterator<char> {in}, {}};
    ASSERT_EQ(rgb.size(), 1280u * 720u * 3u);
    expect_near(rgb_at(rgb, 100, 100), {255, 0, 0});
    expect_near(rgb_at(rgb, 300, 600), {255, 0, 0});
    expect_near(rgb_at(rgb, 1000, 100), {0, 0, 255});
    expect_near(rgb_at(rgb, 1200, 650), {0, 0, 255});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  const std::map<std::string, std::function<void()>> &stream_scenarios() {
    static const std::map<std::string, std::function<void()>> table {
      {"stream", stream_five_seconds},
    };
    return table;
  }

}  // namespace

TEST(x11_stream_child, DISABLED_run) {
  const auto &table = stream_scenarios();
  auto it = table.find(test_support::child_scenario());
  ASSERT_NE(it, table.end()) << "unknown scenario '" << test_support::child_scenario() << "'";
  it->second();
}

TEST(x11_stream, five_seconds_of_the_x_screen_decode_to_its_picture) {
  if (!test_support::xvfb_t::available()) {
    QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
  }
  test_support::xvfb_t xvfb;
  ASSERT_TRUE(xvfb.start()) << xvfb.error();
  auto o = xvfb.child_options(std::chrono::seconds {120});
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(stream_child_test, "stream", o));
}
