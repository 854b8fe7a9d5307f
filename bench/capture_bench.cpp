// X11 capture of a 1920x1080 screen per frame (MIT-SHM against XGetImage),
// and the whole per-frame path of a stream (capture, convert, libx264
// encode, packet on the queue) against the bare libx264 encode of the same
// kind of frames with the same settings, with the latency from image
// arrival to packet posted. A private Xvfb shows a moving picture that a
// painter thread replaces every frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "foundation/logging.h"
#include "foundation/mail.h"
#include "platform/linux/capture/x11.h"
#include "video/color.h"
#include "video/encode_session.h"

// Last: it brings Xlib, whose macros would break the headers above.
#include "moving_screen.h"

namespace {

  constexpr int width = 1920;
  constexpr int height = 1080;
  constexpr int fps = 60;

  bench::moving_screen_t &screen() {
    static bench::moving_screen_t s {width, height};
    s.activate();
    return s;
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

  // A capture rate far above the frame rate: the pacing never sleeps, so
  // the figure is the capture's own cost.
  video::config_t unpaced() {
    auto c = format();
    c.framerate = 100000;
    return c;
  }

  // Runs one capture call that delivers exactly one frame.
  template<class OnFrame>
  bool capture_one(platf::display_t &display, std::vector<std::shared_ptr<platf::img_t>> &pool, std::size_t &next, OnFrame &&on_frame) {
    bool cursor = true;
    bool got = false;
    display.capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        if (captured) {
          got = true;
          on_frame(*img);
        }
        return false;
      },
      [&](std::shared_ptr<platf::img_t> &out) {
        out = pool[next++ % pool.size()];
        return true;
      },
      &cursor);
    return got;
  }

  void x11_capture(benchmark::State &state, bool shm) {
    logging::min_level.store(6);
    if (!screen().ok()) {
      state.SkipWithError("Xvfb is not available");
      return;
    }
    platf::x11_disable_shm_for_test(!shm);
    auto display = platf::x11_make_display(platf::mem_type_e::system, "", unpaced());
    platf::x11_disable_shm_for_test(false);
    if (!display) {
      state.SkipWithError("no X11 display");
      return;
    }
    std::vector<std::shared_ptr<platf::img_t>> pool {display->alloc_img(), display->alloc_img()};
    std::size_t next = 0;
    for (auto _ : state) {
      if (!capture_one(*display, pool, next, [](platf::img_t &) {})) {
        state.SkipWithError("capture failed");
        return;
      }
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t {width} * height * 4);
  }

  void x11_capture_shm(benchmark::State &state) {
    x11_capture(state, true);
  }

  void x11_capture_xgetimage(benchmark::State &state) {
    x11_capture(state, false);
  }

  // Capture, convert, encode and packet hand-off, as a stream runs them.
  void stream_path(benchmark::State &state) {
    logging::min_level.store(6);
    if (!screen().ok()) {
      state.SkipWithError("Xvfb is not available");
      return;
    }
    video::software.h264.capabilities.publish(video::encoder_t::PASSED | video::encoder_t::VUI_PARAMETERS);
    auto display = platf::x11_make_display(platf::mem_type_e::system, "", unpaced());
    if (!display) {
      state.SkipWithError("no X11 display");
      return;
    }
    const auto config = format();
    auto device = video::make_encode_device_for_display(*display, video::software, config, nullptr);
    auto session = video::make_encode_session(display.get(), video::software, config, width, height, std::move(device));
    if (!session) {
      state.SkipWithError("no session");
      return;
    }
    auto mail = std::make_shared<safe::mail_raw_t>();
    auto packets = mail->queue<video::packet_t>(mail::video_packets);
    std::vector<std::shared_ptr<platf::img_t>> pool {display->alloc_img(), display->alloc_img()};
    std::size_t next = 0;
    std::int64_t frame = 0;
    std::vector<double> latency_ms;
    latency_ms.reserve(4096);
    for (auto _ : state) {
      bool failed = false;
      const bool got = capture_one(*display, pool, next, [&](platf::img_t &img) {
        ++frame;
        if (session->convert(img) != 0 || video::encode_native(frame, *session, packets, nullptr, img.frame_timestamp) != 0) {
          failed = true;
          return;
        }
        while (auto packet = packets->try_pop()) {
          if (packet->frame_timestamp) {
            latency_ms.push_back(std::chrono::duration<double, std::milli>(packet->output_timestamp - *packet->frame_timestamp).count());
          }
        }
      });
      if (!got || failed) {
        state.SkipWithError("capture or encode failed");
        return;
      }
    }
    if (!latency_ms.empty()) {
      std::sort(latency_ms.begin(), latency_ms.end());
      state.counters["latency_p50_ms"] = latency_ms[latency_ms.size() / 2];
      state.counters["latency_p99_ms"] = latency_ms[std::min(latency_ms.size() - 1, latency_ms.size() * 99 / 100)];
    }
  }

  // libx264 on the same kind of frames with the settings a session uses.
  void bare_libx264(benchmark::State &state) {
    if (!screen().ok()) {
      state.SkipWithError("Xvfb is not available");
      return;
    }
    bench::bare_x264_t encoder {width, height, fps, format().bitrate};
    if (!encoder.ok()) {
      state.SkipWithError("no codec");
      return;
    }
    std::size_t n = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(encoder.encode(screen().pictures()[n++ % screen().pictures().size()].data()));
    }
  }

}  // namespace

BENCHMARK(x11_capture_shm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(x11_capture_xgetimage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(bare_libx264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(stream_path)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
