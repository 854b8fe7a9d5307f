// 16 moving BGRX gradients, so every frame costs real encoding work, and
// libx264 opened with the settings a software stream session uses: the bare
// encode that the stream paths are compared with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/records/config.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace bench {

  inline constexpr int picture_count = 16;

  // BGRX pictures of `width` x `height`, moving from one to the next.
  inline std::vector<std::vector<std::uint8_t>> make_pictures(int width, int height) {
    std::vector<std::vector<std::uint8_t>> pixels(picture_count);
    for (int f = 0; f < picture_count; ++f) {
      auto &p = pixels[static_cast<std::size_t>(f)];
      p.resize(std::size_t(width) * std::size_t(height) * 4);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          auto *px = &p[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
          px[0] = std::uint8_t(x + f * 8);
          px[1] = std::uint8_t(y + f * 4);
          px[2] = std::uint8_t((x ^ y) + f);
          px[3] = 0;
        }
      }
    }
    return pixels;
  }

  // libx264 with what a software H.264 session of `width` x `height` at
  // `fps` and `bitrate_kbps` opens (profile, GOP, slices and threads from
  // min_threads, the preset and tune settings, constant bitrate with the
  // slice-threaded buffer), fed by the same BGR0 -> YUV 4:2:0 BT.709
  // conversion.
  class bare_x264_t {
  public:
    bare_x264_t(int width, int height, int fps, int bitrate_kbps):
        width_ {width},
        height_ {height} {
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
      if (!codec) {
        return;
      }
      ctx_ = avcodec_alloc_context3(codec);
      ctx_->width = width;
      ctx_->height = height;
      ctx_->time_base = {1, fps};
      ctx_->framerate = {fps, 1};
      ctx_->profile = FF_PROFILE_H264_HIGH;
      ctx_->max_b_frames = 0;
      ctx_->gop_size = 2147483647;
      ctx_->keyint_min = 2147483647;
      ctx_->flags2 |= AV_CODEC_FLAG2_FAST;
      ctx_->flags = AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_LOW_DELAY;
      ctx_->color_primaries = AVCOL_PRI_BT709;
      ctx_->color_trc = AVCOL_TRC_BT709;
      ctx_->colorspace = AVCOL_SPC_BT709;
      ctx_->color_range = AVCOL_RANGE_MPEG;
      ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
      ctx_->slices = std::max(1, min_threads);
      ctx_->thread_type = FF_THREAD_SLICE;
      ctx_->thread_count = ctx_->slices;
      const std::int64_t bits = std::int64_t {bitrate_kbps} * 1000;
      ctx_->bit_rate = ctx_->rc_max_rate = ctx_->rc_min_rate = bits;
      ctx_->rc_buffer_size = static_cast<int>(ctx_->slices > 1 ? bits / std::max(1, (fps * 10) / 15) : bits / fps);
      AVDictionary *options = nullptr;
      if (!preset.empty()) {
        av_dict_set(&options, "preset", preset.c_str(), 0);
      }
      if (!tune.empty()) {
        av_dict_set(&options, "tune", tune.c_str(), 0);
      }
      const int opened = avcodec_open2(ctx_, codec, &options);
      av_dict_free(&options);
      if (opened < 0) {
        avcodec_free_context(&ctx_);
        return;
      }

      sws_ = sws_alloc_context();
      av_opt_set_int(sws_, "srcw", width, 0);
      av_opt_set_int(sws_, "srch", height, 0);
      av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGR0, 0);
      av_opt_set_int(sws_, "dstw", width, 0);
      av_opt_set_int(sws_, "dsth", height, 0);
      av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUV420P, 0);
      av_opt_set_int(sws_, "sws_flags", 0x40200, 0);
      av_opt_set_int(sws_, "threads", min_threads, 0);
      if (sws_init_context(sws_, nullptr, nullptr) < 0) {
        sws_freeContext(sws_);
        sws_ = nullptr;
        return;
      }
      sws_setColorspaceDetails(sws_, sws_getCoefficients(SWS_CS_ITU601), 0, sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
      frame_ = av_frame_alloc();
      frame_->format = AV_PIX_FMT_YUV420P;
      frame_->width = width;
      frame_->height = height;
      av_frame_get_buffer(frame_, 0);
      packet_ = av_packet_alloc();
    }

    ~bare_x264_t() {
      av_packet_free(&packet_);
      av_frame_free(&frame_);
      sws_freeContext(sws_);
      avcodec_free_context(&ctx_);
    }

    bare_x264_t(const bare_x264_t &) = delete;
    bare_x264_t &operator=(const bare_x264_t &) = delete;

    bool ok() const { return ctx_ && sws_ && frame_ && packet_; }

    // Converts and encodes one BGR0 picture; the encoded bytes (0 when the
    // encoder held the frame back), appended to `out` when given.
    std::size_t encode(const std::uint8_t *bgr0, std::vector<std::uint8_t> *out = nullptr, bool *key = nullptr) {
      const std::uint8_t *src[4] {bgr0, nullptr, nullptr, nullptr};
      const int stride[4] {width_ * 4, 0, 0, 0};
      sws_scale(sws_, src, stride, 0, height_, frame_->data, frame_->linesize);
      frame_->pts = ++pts_;
      avcodec_send_frame(ctx_, frame_);
      std::size_t bytes = 0;
      while (avcodec_receive_packet(ctx_, packet_) == 0) {
        bytes += static_cast<std::size_t>(packet_->size);
        if (out) {
          out->insert(out->end(), packet_->data, packet_->data + packet_->size);
        }
        if (key) {
          *key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        }
        av_packet_unref(packet_);
      }
      return bytes;
    }

  private:
    int width_;
    int height_;
    std::int64_t pts_ = 0;
    AVCodecContext *ctx_ = nullptr;
    SwsContext *sws_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
  };

}  // namespace bench
