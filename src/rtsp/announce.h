// ANNOUNCE: the client's SDP attribute lines turned into the stream
// configuration, with the host's limits, codec checks and audio layout.
// Pure: everything it reads comes in through its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/launch_session.h"
#include "stream/config.h"

namespace rtsp_stream {

  // The settings and probe results ANNOUNCE reads.
  struct announce_settings_t {
    int packetsize = 0;  // 0: no host limit
    int fec_percentage = 20;
    int max_bitrate = 0;  // kbps, 0: no cap
    bool limit_framerate = false;
    bool rtx_hdr = false;
    bool rtx_hdr_override = false;  // the per-launch "rtx_hdr" override is on
    int rtx_hdr_peak_brightness = 1000;
    int hevc_mode = 0;  // 0 automatic, 1 not available, 2 8-bit, 3 8- and 10-bit
    int av1_mode = 0;
    int sablewave_mode = 0;  // > 1: available
  };

  struct announce_result_t {
    int status = 200;  // 200 accepted, else the refusal's code
    std::string status_text = "OK";
    stream::config_t config;
  };

  // Limits of the values a client may ask for.
  inline constexpr int min_packet_size = 17;
  // The shard headers and the encryption prefix must still fit one UDP datagram.
  inline constexpr int max_packet_size = 65507 - 64;
  inline constexpr int max_dimension = 16384;
  inline constexpr int max_fec_shards = 255;

  // `host_values` are the values of the request's "Host" options in order.
  announce_result_t build_stream_config(std::string_view payload, const std::vector<std::string_view> &host_values,
                                        const launch_session_t &launch, const announce_settings_t &settings);

}  // namespace rtsp_stream
