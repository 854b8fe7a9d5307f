// Per-frame cost of the session path (encode device, session, encode step and
// packet hand-off) against bare libavcodec on the same 1080p frames with the
// same settings (libx264, BGRX converted by swscale with the same flags).
#include <benchmark/benchmark.h>

#include <cstring>
#include <shared_mutex>
#include <vector>

#include "foundation/mail.h"
#include "platform/linux/capture/test_pattern_display.h"
#include "video/color.h"
#include "video/encode_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

  constexpr int width = 1920;
  constexpr int height = 1080;
  constexpr int fps = 60;
  constexpr int frame_count = 16;

  // Moving gradients, so every frame costs real encoding work.
  struct frames_t {
    std::vector<std::vector<std::uint8_t>> pixels;

    frames_t() {
      pixels.resize(frame_count);
      for (int f = 0; f < frame_count; ++f) {
        auto &p = pixels[f];
        p.resize(std::size_t(width) * height * 4);
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            auto *px = &p[(std::size_t(y) * width + x) * 4];
            px[0] = std::uint8_t(x + f * 8);
            px[1] = std::uint8_t(y + f * 4);
            px[2] = std::uint8_t((x ^ y) + f);
            px[3] = 0;
          }
        }
      }
    }
  };

  const frames_t &frames() {
    static const frames_t f;
    return f;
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
      img.data = const_cast<std::uint8_t *>(frames().pixels[frame % frame_count].data());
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
    std::size_t bytes = 0;
    for (auto _ : state) {
      const std::uint8_t *src[4] {frames().pixels[n % frame_count].data(), nullptr, nullptr, nullptr};
      const int stride[4] {width * 4, 0, 0, 0};
      sws_scale(sws, src, stride, 0, height, frame->data, frame->linesize);
      frame->pts = ++n;
      avcodec_send_frame(ctx, frame);
      while (avcodec_receive_packet(ctx, packet) == 0) {
        bytes += std::size_t(packet->size);
        av_packet_unref(packet);
      }
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(n));
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(sws);
    avcodec_free_context(&ctx);
  }

}  // namespace

BENCHMARK(bare_libavcodec)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(session_path)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
