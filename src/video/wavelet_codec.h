// What the video pipeline calls of the wavelet codec (SableWave): the
// encoder configuration, the GPU context that encodes one frame and the
// host-side encoder with its per-frame budget and framing. The host encoder
// comes from a replaceable factory (tests put their own in); without one it
// is the real encoder.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "video/wavelet_codec_framing.h"

namespace sablewave::linux_gpu {

  struct encoder_config_t {
    int width = 0;
    int height = 0;
    bool yuv444 = false;
    bool ten_bit = false;
    bool hdr = false;
    // Y, Cb, Cr rows of {R, G, B weight, offset}, values in 0..1.
    std::array<float, 12> colour {};
    std::string render_node;
  };

  // One captured frame as the GPU encode reads it: a DMA-BUF (`dmabuf`) or
  // memory pixels (B, G, R, X), plus the cursor and gamma table.
  struct frame_t {
    const egl::surface_descriptor_t *dmabuf = nullptr;
    const std::uint8_t *pixels = nullptr;
    int width = 0;
    int height = 0;
    int row_pitch = 0;
    int offset_x = 0;
    int offset_y = 0;
    bool flip = false;
    const std::uint8_t *cursor = nullptr;  // B, G, R, A
    int cursor_buffer_width = 0;
    int cursor_buffer_height = 0;
    int cursor_x = 0;
    int cursor_y = 0;
    int cursor_width = 0;
    int cursor_height = 0;
    const std::vector<egl::gamma_entry_t> *gamma = nullptr;
  };

  // Bytes the frame may take (the budget held below 2^32 and rounded down
  // to a multiple of 4), or 0 with `error` set when the frame cannot be
  // encoded: no budget, no size, or a memory frame whose row pitch is short
  // of its width or not a multiple of 4.
  std::uint64_t frame_size_for(const frame_t &frame, std::uint64_t budget, std::string &error);

  // For the process's end: waits up to `limit` for the devices whose GPU
  // was still busy when their encoder went; true when none is left. A
  // device still at work then must not meet the process's exit-time
  // teardown: a CPU driver (lavapipe) went on compiling in its own thread
  // while the libraries it uses were torn down, and LLVM aborted the host.
  bool finish_left_behind(std::chrono::nanoseconds limit);

  class core_t {
  public:
    struct impl_t;

    ~core_t();

    // Null with a reason in `error` when no GPU context can be made.
    static std::unique_ptr<core_t> create(const encoder_config_t &config, std::string &error);

    // Encodes one frame within `budget` bytes; `packet_limit` bytes per
    // packet (0xFFFFFFFF: one packet). `bytes` receives the bitstream,
    // `packets` its packets and `block_words`, when given, the length in
    // words of each coded block (the record framing's lengths).
    bool encode_frame(const frame_t &frame, std::uint64_t budget, std::uint64_t packet_limit, std::vector<std::uint8_t> &bytes, std::vector<packet_t> &packets, std::string &error,
                      std::vector<std::uint32_t> *block_words = nullptr);

  private:
    explicit core_t(std::unique_ptr<impl_t> impl);
    std::unique_ptr<impl_t> impl_;
  };

}  // namespace sablewave::linux_gpu

namespace sablewave::host {

  struct stream_format_t {
    int width;
    int height;
    bool yuv444;
    int colorspace;  // 0 Rec. 601, 1 Rec. 709, 2 BT.2020, 3 BT.2020 PQ
    bool full_range;
    int bit_depth;
  };

  linux_gpu::encoder_config_t make_encoder_config(const stream_format_t &format);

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

  struct frame_budget_t {
    int bitrate_kbps = 0;
    std::uint64_t cap = 0;  // 0: none
    double nominal_interval_s = 0;
    bool nominal_floor = false;  // late frames do not grow the budget
    double measured_interval_s = 0;
    std::int64_t last_timestamp_ns = 0;
    bool timestamp_seen = false;
    std::uint64_t budget = 0;
  };

  // Recomputes `b.budget`: bytes per frame at the bitrate over the frame
  // interval, capped, a multiple of 4; 15 or less becomes 0.
  void update_frame_budget(frame_budget_t &b);

  // Bytes one frame may take on the wire for a packet size: 0 when packets
  // are 16 bytes or less.
  std::uint64_t frame_size_limit(int packet_size, bool critical_fec);

  class encoder_t {
  public:
    virtual ~encoder_t() = default;
    // Negative on failure, positive when the frame yields no output, 0 when
    // `bytes` holds a frame; `critical` gets the length of its critical
    // prefix (0: none).
    virtual int encode(const platf::img_t &image, std::vector<std::uint8_t> &bytes, std::uint64_t &critical) = 0;
    virtual void set_bitrate(int kbps) = 0;
    virtual void on_frame_time(std::int64_t steady_ns) = 0;
  };

  using encoder_factory_t = std::function<std::unique_ptr<encoder_t>(const encoder_params_t &)>;

  std::unique_ptr<encoder_t> make_encoder(const encoder_params_t &params);
  void set_encoder_factory(encoder_factory_t factory);

}  // namespace sablewave::host
