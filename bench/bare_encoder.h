// The reference the stream benchmarks are measured against: libx264 fed by
// swscale with the settings a software H.264 session uses, and the moving
// 1080p-style gradients both sides encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace bench {

  // `count` BGRX frames of gradients that move from frame to frame, so every
  // frame costs real encoding work.
  std::vector<std::vector<std::uint8_t>> gradient_frames(int width, int height, int count);

  // libx264 at the configured preset, tune and thread count, constant
  // `bitrate_kbps`, infinite GOP, no B-frames; BGRX converted to YUV 4:2:0
  // BT.709 limited range with the session's swscale flags.
  class bare_x264_t {
  public:
    bare_x264_t(int width, int height, int fps, int bitrate_kbps);
    ~bare_x264_t();
    bare_x264_t(const bare_x264_t &) = delete;
    bare_x264_t &operator=(const bare_x264_t &) = delete;

    bool ok() const { return ok_; }

    // Converts and encodes one frame; the bytes of the packets it gave.
    std::size_t encode(const std::uint8_t *bgrx, int stride);

  private:
    int height_;
    bool ok_ = false;
    std::int64_t pts_ = 0;
    AVCodecContext *ctx_ = nullptr;
    SwsContext *sws_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
  };

}  // namespace bench
