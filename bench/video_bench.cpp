// Per-frame cost of the session path (encode device, session, encode step and
// packet hand-off) against bare libavcodec on the same 1080p frames with the
// same settings (libx264, BGRX converted by swscale with the same flags).
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/mail.h"
#include "moving_pictures.h"
#include "platform/linux/capture/test_pattern_display.h"
#include "video/color.h"
#include "video/encode_session.h"

namespace {

  constexpr int width = 1920;
  constexpr int height = 1080;
  constexpr int fps = 60;
  const std::vector<std::vector<std::uint8_t>> &frames() {
    static const auto pictures = bench::make_pictures(width, height);
    return pictures;
  }

  video::config_t format() {
    video::config_t c;
    c.width = width;
    c.height = height;
    c.framerate = fps;
    c.bitrate = 20000;
    c.slices_per_frame = 1;
    c.encoder_csc_mode = 2;
    return c;
  }

  struct image_t: platf::img_t {};

  void session_path(benchmark::State &state) {
    logging::min_level.store(6);  // no per-frame log lines in the timing
    video::software.h264.capabilities.publish(video::encoder_t::PASSED | video::encoder_t::VUI_PARAMETERS);
    const auto config = format();
    platf::test_pattern_display_t display {width, height, fps};
    auto device = video::make_encode_device_for_display(display, video::software, config, nullptr);
    auto session = video::make_encode_session(&display, video::software, config, width, height, std::move(device));
    if (!session) {
      state.SkipWithError("no session");
      return;
    }
    auto mail = std::make_shared<safe::mail_raw_t>();
    auto packets = mail->queue<video::packet_t>(mail::video_packets);
    image_t img;
    img.width = width;
    img.height = height;
    img.pixel_pitch = 4;
    img.row_pitch = width * 4;
    std::int64_t frame = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
      img.data = const_cast<std::uint8_t *>(frames()[static_cast<std::size_t>(frame) % frames().size()].data());
      ++frame;
      if (session->convert(img) != 0 || video::encode_native(frame, *session, packets, nullptr, std::chrono::steady_clock::now()) != 0) {
        state.SkipWithError("encode failed");
        return;
      }
      while (auto packet = packets->try_pop()) {
        bytes += packet->data_size();
      }
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(frame));
  }

  void bare_libavcodec(benchmark::State &state) {
    bench::bare_x264_t encoder {width, height, fps, format().bitrate};
    if (!encoder.ok()) {
      state.SkipWithError("no codec");
      return;
    }
    std::size_t n = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
      bytes += encoder.encode(frames()[n++ % frames().size()].data());
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(n));
  }

}  // namespace

BENCHMARK(bare_libavcodec)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(session_path)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
