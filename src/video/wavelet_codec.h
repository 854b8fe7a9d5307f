// What the video pipeline calls of the wavelet codec (SableWave): the
// encoder configuration, the GPU context that encodes one memory image and
// the host-side encoder with its per-frame budget. Until the codec itself is
// built into the host, creating a GPU context reports it unavailable and the
// host encoder comes from a replaceable factory (tests put their own in).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"

namespace sablewave::host {

  struct video_format_t {
    int width;
    int height;
    bool yuv444;
    int colorspace;  // 0 Rec. 601, 1 Rec. 709, 2 BT.2020, 3 BT.2020 PQ
    bool full_range;
    int bit_depth;
  };

  struct encoder_config_t {
    video_format_t format;
    bool ten_bit = false;
    std::string render_node;
  };

  encoder_config_t make_encoder_config(const video_format_t &format);

  struct memory_image_t {
    const std::uint8_t *data;
    int width;
    int height;
    int row_pitch;
  };

  // Parameters of one host encoder, as the wavelet encode loop derives them.
  struct encoder_params_t {
    int width = 0;
    int height = 0;
    bool yuv444 = false;
    video::colorspace_t colour;
    int framerate = 0;
    int bitrate_kbps = 0;
    bool length_prefixed = false;
    int packet_size = 0;
    bool critical_fec = false;
    std::shared_ptr<platf::display_t> display;
    std::uint64_t frame_byte_cap = 0;
    double nominal_interval_s = 0;
    double measured_interval_s = 0;
  };

  // Bytes one frame may take at `bitrate_kbps` over `interval_s`, capped.
  std::uint64_t update_frame_budget(int bitrate_kbps, double interval_s, std::uint64_t cap);

  class encoder_t {
  public:
    virtual ~encoder_t() = default;
    // Negative on failure, positive when the frame yields no output, 0 when
    // `bytes` holds a frame.
    virtual int encode(const platf::img_t &image, std::vector<std::uint8_t> &bytes, std::uint64_t &flags) = 0;
    virtual void set_bitrate(int kbps) = 0;
    virtual void on_frame_time(std::int64_t steady_ns) = 0;
  };

  using encoder_factory_t = std::function<std::unique_ptr<encoder_t>(const encoder_params_t &)>;

  // Null when the codec cannot run here (one error line).
  std::unique_ptr<encoder_t> make_encoder(const encoder_params_t &params);
  void set_encoder_factory(encoder_factory_t factory);

}  // namespace sablewave::host

namespace sablewave::linux_gpu {

  class core_t {
  public:
    virtual ~core_t() = default;

    // Null with a reason in `error` when no GPU context can be made.
    static std::unique_ptr<core_t> create(const host::encoder_config_t &config, std::string &error);

    virtual bool encode_frame(const host::memory_image_t &image, std::uint64_t budget, int producer_fence, std::vector<std::uint8_t> &bytes, std::vector<std::uint32_t> &packets, std::string &error) = 0;
  };

}  // namespace sablewave::linux_gpu
