// X11 capture of a 1920x1080 screen per frame (MIT-SHM against XGetImage),
// and the whole per-frame path of a stream (capture, convert, libx264
// encode, packet on the queue) against the bare libx264 encode of the same
// kind of frames with the same settings, with the latency from image
// arrival to packet posted. A private Xvfb shows a moving picture that a
// painter thread replaces every frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "platform/linux/capture/x11.h"
#include "support/xvfb.h"
#include "video/color.h"
#include "video/encode_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

  constexpr int width = 1920;
  constexpr int height = 1080;
  constexpr int fps = 60;
  constexpr int frame_count = 16;

  // Moving gradients, so every frame costs real encoding work.
  const std::vector<std::vector<std::uint8_t>> &frames() {
    static const auto all = [] {
      std::vector<std::vector<std::uint8_t>> pixels(frame_count);
      for (int f = 0; f < frame_count; ++f) {
        auto &p = pixels[static_cast<std::size_t>(f)];
        p.resize(std::size_t(width) * height * 4);
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            auto *px = &p[(std::size_t(y) * width + std::size_t(x)) * 4];
            px[0] = std::uint8_t(x + f * 8);
            px[1] = std::uint8_t(y + f * 4);
            px[2] = std::uint8_t((x ^ y) + f);
            px[3] = 0;
          }
        }
      }
      return pixels;
    }();
    return all;
  }

  // The private X server and the thread that keeps its picture moving.
  class screen_t {
  public:
    screen_t() {
      if (!test_support::xvfb_t::available() || !xvfb_.start("1920x1080x24", {})) {
        return;
      }
      setenv("DISPLAY", xvfb_.display().c_str(), 1);
      ok_ = true;
      painter_ = std::thread {[this] { paint(); }};
    }

    ~screen_t() {
      stop_ = true;
      if (painter_.joinable()) {
        painter_.join();
      }
    }

    bool ok() const { return ok_; }

  private:
    void paint() {
      Display *d = XOpenDisplay(nullptr);
      if (!d) {
        return;
      }
      const int screen = DefaultScreen(d);
      const Window root = RootWindow(d, screen);
      GC gc = XCreateGC(d, root, 0, nullptr);
      XSetSubwindowMode(d, gc, IncludeInferiors);
      std::vector<XImage *> images;
      for (const auto &f : frames()) {
        images.push_back(XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char *>(const_cast<std::uint8_t *>(f.data())), width, height, 32, width * 4));
      }
      for (std::size_t n = 0; !stop_; ++n) {
        XPutImage(d, root, gc, images[n % images.size()], 0, 0, 0, 0, width, height);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds {16});
      }
      for (auto *img : images) {
        img->data = nullptr;  // the pixels belong to frames()
        XDestroyImage(img);
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    }

    test_support::xvfb_t xvfb_;
    std::thread painter_;
    std::atomic<bool> stop_ {false};
    bool ok_ = false;
  };

  screen_t &screen() {
    static screen_t s;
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
    int min_threads;
    std::string preset;
    std::string tune;
    {
      std::shared_lock lk {config::config_lock};
      min_threads = config::video.min_threads;
      preset = config::video.sw_preset;
      tune = config::video.sw_tune;
    }
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = {1, fps};
    ctx->framerate = {fps, 1};
    ctx->profile = FF_PROFILE_H264_HIGH;
    ctx->max_b_frames = 0;
    ctx->gop_size = 2147483647;
    ctx->keyint_min = 2147483647;
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    ctx->flags = AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_LOW_DELAY;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->slices = std::max(1, min_threads);
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = ctx->slices;
    ctx->bit_rate = ctx->rc_max_rate = ctx->rc_min_rate = 20000000;
    ctx->rc_buffer_size = 20000000 / ((fps * 10) / 15);
    AVDictionary *options = nullptr;
    av_dict_set(&options, "preset", preset.c_str(), 0);
    av_dict_set(&options, "tune", tune.c_str(), 0);
    if (avcodec_open2(ctx, codec, &options) < 0) {
      av_dict_free(&options);
      avcodec_free_context(&ctx);
      state.SkipWithError("no codec");
      return;
    }
    av_dict_free(&options);

    SwsContext *sws = sws_alloc_context();
    av_opt_set_int(sws, "srcw", width, 0);
    av_opt_set_int(sws, "srch", height, 0);
    av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(sws, "dstw", width, 0);
    av_opt_set_int(sws, "dsth", height, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(sws, "sws_flags", 0x40200, 0);
    av_opt_set_int(sws, "threads", min_threads, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
      state.SkipWithError("no scaler");
      return;
    }
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU601), 0, sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);

    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket *packet = av_packet_alloc();
    std::int64_t n = 0;
    for (auto _ : state) {
      const std::uint8_t *src[4] {frames()[static_cast<std::size_t>(n % frame_count)].data(), nullptr, nullptr, nullptr};
      const int stride[4] {width * 4, 0, 0, 0};
      sws_scale(sws, src, stride, 0, height, frame->data, frame->linesize);
      frame->pts = ++n;
      avcodec_send_frame(ctx, frame);
      while (avcodec_receive_packet(ctx, packet) == 0) {
        av_packet_unref(packet);
      }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(sws);
    avcodec_free_context(&ctx);
  }

}  // namespace

BENCHMARK(x11_capture_shm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(x11_capture_xgetimage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(bare_libx264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(stream_path)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
