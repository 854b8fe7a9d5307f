// The per-stream video format and colour description that the RTSP side
// fills, the capture displays read and every encode path receives. Plain
// values; they sit here, below both the capture backends and the encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/graphics/color_vectors.h"

namespace video {

  struct config_t {
    int width = 0;
    int height = 0;
    int framerate = 0;  // frames per second; at least 1 for any stream that encodes
    int framerate_x100 = 0;  // client refresh in hundredths of a hertz; 0 when not given
    int bitrate = 0;  // encoder target, kbps
    int slices_per_frame = 0;
    int num_ref_frames = 0;  // 0 leaves the encoder's default
    int encoder_csc_mode = 0;  // bit 0 full range, bits 1.. colour space
    int video_format = 0;  // 0 H.264, 1 HEVC, 2 AV1, 3 wavelet codec
    int dynamic_range = 0;  // 0 8-bit SDR, 1 10-bit
    bool sdr_10bit = false;
    bool ignore_display_hdr = false;
    bool sdr_capture = false;  // an HDR stream may be served from an SDR capture
    bool rtx_hdr = false;
    int rtx_hdr_peak_nits = 1000;
    int chroma_sampling_type = 0;  // 0 4:2:0, 1 4:4:4
    int intra_refresh = 0;
    int framerate_millihz = 0;
    bool input_only = false;
    unsigned char capture_source = 0;  // 0 default display, 1 named output, 2 synthetic black
    std::optional<std::string> capture_output;
    bool vrr_low_latency = false;
    int requested_bitrate = 0;
    int packet_size = 0;
    int sablewave_length_prefixed = 0;

    config_t() = default;
    config_t(const config_t &) = default;
    config_t &operator=(const config_t &) = default;
    // A move leaves the source's output name empty, as readers of a moved-from
    // record expect.
    config_t(config_t &&other) noexcept: config_t(static_cast<const config_t &>(other)) {
      capture_output = std::move(other.capture_output);
      other.capture_output.reset();
    }
    config_t &operator=(config_t &&other) noexcept {
      if (this != &other) {
        *this = static_cast<const config_t &>(other);
        other.capture_output.reset();
      }
      return *this;
    }
  };

  enum class colorspace_e : int {
    bt601 = 0,
    bt709 = 1,
    bt2020_sdr = 2,
    bt2020_pq = 3,
  };

  struct colorspace_t {
    colorspace_e colorspace = colorspace_e::bt601;
    bool full_range = false;
    int bit_depth = 8;
  };

  // The normalised block of a colourspace: Rec. 601, BT.2020 (SDR or PQ) or
  // else Rec. 709; 10-bit entries for depth 10 only, full range by the flag.
  const color_block_t *color_vectors_for(const colorspace_t &colorspace);

  // Frames per 100 seconds as an exact fraction; positive values only.
  std::pair<std::int32_t, std::int32_t> framerate_to_rational(int framerate_x100);

}  // namespace video
