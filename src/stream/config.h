// The stream configuration a client negotiates with its RTSP ANNOUNCE: what
// the video, audio and control paths of one session are built from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio.h"

namespace stream {

  // The video part, in the order the encoder reads it.
  struct video_config_t {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t framerate = 0;  // whole frames per second
    std::int32_t client_refresh_rate_x100 = 0;
    std::int32_t bitrate = 0;  // kbps the encoder runs at
    std::int32_t slices_per_frame = 0;
    std::int32_t num_ref_frames = 0;
    std::int32_t encoder_csc_mode = 0;
    std::int32_t video_format = 0;  // 0 H.264, 1 HEVC, 2 AV1, 3 wavelet codec
    std::int32_t dynamic_range = 0;  // 0 SDR, otherwise 10-bit
    bool sdr_10bit = false;
    bool hdr_suppressed = false;
    bool rtx_hdr = false;
    std::int32_t rtx_hdr_peak_brightness = 1000;
    std::int32_t chroma_sampling_type = 0;
    std::int32_t intra_refresh = 0;
    std::int32_t framerate_x1000 = 0;
    bool input_only = false;
    std::uint8_t capture_source = 0;  // 0 default capture, 1 exact output, 2 none
    std::optional<std::string> capture_output;
    bool vrr_low_latency = false;
    std::int32_t client_bitrate_kbps = 0;  // what the client asked for
    std::int32_t sablewave_packet_size = 0;
    std::int32_t sablewave_framing = 0;  // 0 records, 1 length-prefixed
  };

  // The audio part is the audio subsystem's own record.
  using audio_config_t = audio::config_t;

  // Frame-generation settings copied from the launch by the session start-up.
  struct frame_generation_t {
    // Capture fix, limiter fix, Lossless Scaling enabled, Lossless Scaling
    // frame generation: the application's switches, in the launch's order.
    std::array<bool, 4> flags {};
    std::string provider;
    std::optional<double> lossless_target_fps;  // the application's "lossless-scaling-target-fps"
    std::optional<std::int32_t> lossless_rtss_limit;  // its "lossless-scaling-rtss-limit"
  };

  // Encryption bits of `encryption_flags`, as DESCRIBE offers them.
  inline constexpr std::uint32_t encryption_control = 1;
  inline constexpr std::uint32_t encryption_video = 2;
  inline constexpr std::uint32_t encryption_audio = 4;

  struct config_t {
    audio_config_t audio;
    video_config_t video;
    std::int32_t packet_size = 0;  // video payload bytes per datagram
    std::int32_t min_required_fec_packets = 0;
    std::uint32_t ml_feature_flags = 0;
    std::int32_t control_protocol_type = 0;
    std::int32_t audio_qos_type = 0;
    std::int32_t video_qos_type = 0;
    std::uint32_t encryption_flags = 0;
    frame_generation_t frame_generation;
  };

}  // namespace stream
