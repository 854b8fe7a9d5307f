// X11 capture of a 1920x1080 screen per frame (MIT-SHM against XGetImage),
// and the whole per-frame path of a stream (capture, convert, libx264
// encode, packet on the queue) against the bare libx264 encode of the same
// kind of frames with the same settings, with the latency from image
// arrival to packet posted, also measured frame by frame in turn so that a
// busy machine slows both sides alike. A private Xvfb shows a moving picture
// that a painter thread replaces every 16 ms.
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
  bool capture_one(platf::display_t &display, std::vector<std::shared_ptr<platf::img_t>> &pool, std::size_t &next, OnFrame &&on_frame, bool cursor = true) {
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

  // state.range(0): 1 draws the cursor into every frame, 0 leaves it out.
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
      if (!capture_one(*display, pool, next, [](platf::img_t &) {}, state.range(0) != 0)) {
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

  double percentile(std::vector<double> values, std::size_t percent) {
    if (values.empty()) {
      return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
  }

  // Capture, convert, encode and packet hand-off, as a stream runs them.
  class stream_t {
  public:
    stream_t() {
      video::software.h264.capabilities.publish(video::encoder_t::PASSED | video::encoder_t::VUI_PARAMETERS);
      display_ = platf::x11_make_display(platf::mem_type_e::system, "", unpaced());
      if (!display_) {
        why_ = "no X11 display";
        return;
      }
      const auto config = format();
      auto device = video::make_encode_device_for_display(*display_, video::software, config, nullptr);
      session_ = video::make_encode_session(display_.get(), video::software, config, width, height, std::move(device));
      if (!session_) {
        why_ = "no session";
        return;
      }
      packets_ = mail_->queue<video::packet_t>(mail::video_packets);
      pool_ = {display_->alloc_img(), display_->alloc_img()};
      latency_ms.reserve(4096);
    }

    // Null when the stream is ready.
    const char *why() const { return why_; }

    // One frame from the screen to the packet queue; false on a failure.
    bool step() {
      bool failed = false;
      const auto t0 = std::chrono::steady_clock::now();
      const bool got = capture_one(*display_, pool_, next_, [&](platf::img_t &img) {
        ++frame_;
        const auto t1 = std::chrono::steady_clock::now();
        capture_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (session_->convert(img) != 0) {
          failed = true;
          return;
        }
        const auto t2 = std::chrono::steady_clock::now();
        convert_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        if (video::encode_native(frame_, *session_, packets_, nullptr, img.frame_timestamp) != 0) {
          failed = true;
          return;
        }
        encode_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t2).count());
        while (auto packet = packets_->try_pop()) {
          if (packet->frame_timestamp) {
            latency_ms.push_back(std::chrono::duration<double, std::milli>(packet->output_timestamp - *packet->frame_timestamp).count());
          }
        }
      });
      return got && !failed;
    }

    // Image arrival (the capture's frame time) to packet posted, per packet.
    std::vector<double> latency_ms;
    // Per frame: capture with the cursor, conversion, encode and hand-off.
    std::vector<double> capture_ms;
    std::vector<double> convert_ms;
    std::vector<double> encode_ms;

  private:
    const char *why_ = nullptr;
    std::shared_ptr<platf::display_t> display_;
    std::unique_ptr<video::encode_session_t> session_;
    std::shared_ptr<safe::mail_raw_t> mail_ = std::make_shared<safe::mail_raw_t>();
    video::packet_queue_t packets_;
    std::vector<std::shared_ptr<platf::img_t>> pool_;
    std::size_t next_ = 0;
    std::int64_t frame_ = 0;
  };

  void stream_path(benchmark::State &state) {
    logging::min_level.store(6);
    if (!screen().ok()) {
      state.SkipWithError("Xvfb is not available");
      return;
    }
    stream_t stream;
    if (stream.why()) {
      state.SkipWithError(stream.why());
      return;
    }
    for (auto _ : state) {
      if (!stream.step()) {
        state.SkipWithError("capture or encode failed");
        return;
      }
    }
    state.counters["latency_p50_ms"] = percentile(stream.latency_ms, 50);
    state.counters["latency_p99_ms"] = percentile(stream.latency_ms, 99);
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

  // The two above frame by frame in turn, so that a machine shared with
  // other work slows both alike: each iteration puts the next picture on
  // the screen (untimed), then times the bare encode of that picture and one
  // stream frame that captures it (their order alternating), so both encode
  // the very same sequence. The counters give the per-frame medians, their
  // ratio (p50_ratio), the ratio of the stream path's total time to the bare
  // encoder's (ratio, which also carries each side's stalls) and the stream
  // frame's stages; the iteration time is the stream frame's.
  void stream_path_against_bare(benchmark::State &state) {
    logging::min_level.store(6);
    auto &moving = screen();
    if (!moving.ok()) {
      state.SkipWithError("Xvfb is not available");
      return;
    }
    moving.pause();
    bench::bare_x264_t encoder {width, height, fps, format().bitrate};
    stream_t stream;
    if (!encoder.ok() || stream.why()) {
      state.SkipWithError(stream.why() ? stream.why() : "no codec");
      return;
    }
    using clock = std::chrono::steady_clock;
    std::vector<double> bare_ms;
    std::vector<double> stream_ms;
    std::size_t n = 0;
    for (auto _ : state) {
      const auto *pixels = moving.pictures()[n % moving.pictures().size()].data();
      moving.show(n);
      const auto time_bare = [&] {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(encoder.encode(pixels));
        bare_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
      };
      const auto time_stream = [&] {
        const auto t0 = clock::now();
        const bool ok = stream.step();
        stream_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
        return ok;
      };
      bool ok;
      if (n++ % 2 == 0) {
        time_bare();
        ok = time_stream();
      } else {
        ok = time_stream();
        time_bare();
      }
      if (!ok) {
        state.SkipWithError("capture or encode failed");
        return;
      }
      state.SetIterationTime(stream_ms.back() / 1000.0);
    }
    double bare_total = 0;
    double stream_total = 0;
    for (std::size_t i = 0; i < bare_ms.size(); ++i) {
      bare_total += bare_ms[i];
      stream_total += stream_ms[i];
    }
    const double bare_p50 = percentile(bare_ms, 50);
    const double stream_p50 = percentile(stream_ms, 50);
    state.counters["bare_p50_ms"] = bare_p50;
    state.counters["stream_p50_ms"] = stream_p50;
    state.counters["p50_ratio"] = bare_p50 > 0 ? stream_p50 / bare_p50 : 0;
    state.counters["ratio"] = bare_total > 0 ? stream_total / bare_total : 0;
    state.counters["latency_p50_ms"] = percentile(stream.latency_ms, 50);
    state.counters["latency_p99_ms"] = percentile(stream.latency_ms, 99);
    state.counters["capture_p50_ms"] = percentile(stream.capture_ms, 50);
    state.counters["convert_p50_ms"] = percentile(stream.convert_ms, 50);
    state.counters["encode_p50_ms"] = percentile(stream.encode_ms, 50);
  }

}  // namespace

BENCHMARK(x11_capture_shm)->ArgName("cursor")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(x11_capture_xgetimage)->ArgName("cursor")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(bare_libx264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(stream_path)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(stream_path_against_bare)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(6.0);
