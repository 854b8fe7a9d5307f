// ANNOUNCE parameters: SDP attributes to the stream configuration.
#include "rtsp/announce.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "foundation/logging.h"

namespace rtsp_stream {

  namespace {
    using params_t = std::unordered_map<std::string_view, std::string_view>;

    // Only "a=" lines of at least two characters, first occurrence wins, one
    // trailing blank dropped; text after the last line end is ignored.
    params_t parse_attributes(std::string_view payload) {
      params_t params;
      std::size_t pos = 0;
      while (pos < payload.size()) {
        const auto end = payload.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
          break;
        }
        const auto line = payload.substr(pos, end - pos);
        pos = payload.find_first_not_of("\r\n", end);
        if (pos == std::string_view::npos) {
          pos = payload.size();
        }
        if (line.size() < 2 || line.substr(0, 2) != "a=") {
          continue;
        }
        const auto body = line.substr(2);
        const auto colon = body.find(':');
        std::string_view name = colon == std::string_view::npos ? body : body.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? line : body.substr(colon + 1);
        if (!value.empty() && value.back() == ' ') {
          value.remove_suffix(1);
        }
        params.emplace(name, value);
      }
      return params;
    }

    // Digits with an optional leading '-', nothing else; empty reads as 0.
    std::optional<std::int64_t> strict_number(std::string_view text) {
      if (text.empty()) {
        return 0;
      }
      const bool negative = text.front() == '-';
      const auto digits = negative ? text.substr(1) : text;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc {} || end != text.data() + text.size()) {
        return std::nullopt;
      }
      return value;
    }

    struct reader_t {
      const params_t &params;
      bool ok = true;
      std::string bad_key;

      std::int64_t read(std::string_view key, std::int64_t min, std::int64_t max) {
        const auto it = params.find(key);
        if (it == params.end()) {
          fail(key);
          return 0;
        }
        const auto value = strict_number(it->second);
        if (!value || *value < min || *value > max) {
          fail(key);
          return 0;
        }
        return *value;
      }

      void fail(std::string_view key) {
        if (ok) {
          ok = false;
          bad_key = key;
        }
      }
    };

    constexpr std::int64_t int_max = 2147483647;

    bool is_digit(char c) {
      return c >= '0' && c <= '9';
    }

    announce_result_t refuse(int status, const char *text) {
      announce_result_t result;
      result.status = status;
      result.status_text = text;
      return result;
    }
  }  // namespace

  announce_result_t build_stream_config(std::string_view payload, const std::vector<std::string_view> &host_values,
                                        const launch_session_t &launch, const announce_settings_t &settings) {
    auto params = parse_attributes(payload);
    for (const auto &[key, value] : std::initializer_list<std::pair<std::string_view, std::string_view>> {
           {"x-nv-video[0].encoderCscMode", "0"},
           {"x-nv-vqos[0].bitStreamFormat", "0"},
           {"x-nv-video[0].dynamicRangeMode", "0"},
           {"x-nv-aqos.packetDuration", "5"},
           {"x-nv-general.useReliableUdp", "1"},
           {"x-nv-vqos[0].fec.minRequiredFecPackets", "0"},
           {"x-nv-general.featureFlags", "135"},
           {"x-ml-general.featureFlags", "0"},
           {"x-nv-vqos[0].qosTrafficType", "5"},
           {"x-nv-aqos.qosTrafficType", "4"},
           {"x-ml-video.configuredBitrateKbps", "0"},
           {"x-ss-general.encryptionEnabled", "0"},
           {"x-ss-video[0].chromaSamplingType", "0"},
           {"x-ss-video[0].intraRefresh", "0"},
           {"x-nv-video[0].clientRefreshRateX100", "0"},
         }) {
      params.emplace(key, value);
    }

    announce_result_t result;
    auto &config = result.config;
    auto &video = config.video;
    auto &audio = config.audio;
    video.rtx_hdr_peak_brightness = 1000;
    if (launch.host_audio) {
      audio.flags = stream::audio_config_t::host_audio;
    }

    reader_t r {params, true, {}};
    const auto bad_request = [&] {
      QM_LOG(warning) << "Rejecting RTSP ANNOUNCE with a missing or out-of-range [" << r.bad_key << "]";
      return refuse(400, "BAD REQUEST");
    };

    audio.channels = static_cast<std::int32_t>(r.read("x-nv-audio.surround.numChannels", 2, 8));
    audio.channel_mask = static_cast<std::int32_t>(r.read("x-nv-audio.surround.channelMask", 0, int_max));
    audio.packet_duration = static_cast<std::int32_t>(r.read("x-nv-aqos.packetDuration", 5, 10));
    if (r.ok && audio.packet_duration != 5 && audio.packet_duration != 10) {
      r.fail("x-nv-aqos.packetDuration");
    }
    if (r.ok && audio.channels != 2 && audio.channels != 6 && audio.channels != 8) {
      r.fail("x-nv-audio.surround.numChannels");
    }
    if (r.read("x-nv-audio.surround.AudioQuality", 0, int_max) != 0) {
      audio.flags |= stream::audio_config_t::high_quality;
    } else {
      audio.flags &= ~std::uint64_t {stream::audio_config_t::high_quality};
    }
    config.control_protocol_type = static_cast<std::int32_t>(r.read("x-nv-general.useReliableUdp", 0, int_max));
    const auto client_packet_size = static_cast<std::int32_t>(r.read("x-nv-video[0].packetSize", min_packet_size, max_packet_size));
    if (!r.ok) {
      return bad_request();
    }

    // Packet size: the host's limit applies when it is set and smaller.
    const int p = settings.packetsize;
    config.packet_size = client_packet_size;
    if (p != 0 && p < client_packet_size) {
      if (p < 200 || p > 65535) {
        QM_LOG(warning) << "packetsize range: [" << 200 << "-" << 65535 << "] invalid value: " << p;
      } else {
        if (p < 500) {
          QM_LOG(info) << "packetsize is small < " << 500 << " bytes, reduce bitrate if the stream breaks";
        } else if (p > 1456) {
          QM_LOG(info) << "packetsize is large > " << 1456 << " bytes, jumbo frames may be used";
        }
        QM_LOG(info) << "packetsize limit: " << client_packet_size << " -> " << p << " bytes";
        config.packet_size = p;
      }
    }

    // At least one data shard shares a block with the parity shards.
    config.min_required_fec_packets = static_cast<std::int32_t>(r.read("x-nv-vqos[0].fec.minRequiredFecPackets", 0, max_fec_shards - 1));
    config.ml_feature_flags = static_cast<std::uint32_t>(r.read("x-ml-general.featureFlags", 0, 0xFFFFFFFF));
    config.audio_qos_type = static_cast<std::int32_t>(r.read("x-nv-aqos.qosTrafficType", 0, int_max));
    config.video_qos_type = static_cast<std::int32_t>(r.read("x-nv-vqos[0].qosTrafficType", 0, int_max));
    config.encryption_flags = static_cast<std::uint32_t>(r.read("x-ss-general.encryptionEnabled", 0, 0xFFFFFFFF));
    if (const auto it = params.find("x-nv-general.featureFlags"); it != params.end() && !it->second.empty()) {
      const auto flags = r.read("x-nv-general.featureFlags", 0, 0xFFFFFFFF);
      if (flags & 0x20) {
        config.encryption_flags |= stream::encryption_audio;
      }
    }
    video.height = static_cast<std::int32_t>(r.read("x-nv-video[0].clientViewportHt", 1, max_dimension));
    video.width = static_cast<std::int32_t>(r.read("x-nv-video[0].clientViewportWd", 1, max_dimension));
    if (!r.ok) {
      return bad_request();
    }

    // Frame rate: whole frames up to 1000, thousandths above 4000.
    const auto fps_it = params.find("x-nv-video[0].maxFPS");
    if (fps_it == params.end()) {
      r.fail("x-nv-video[0].maxFPS");
      return bad_request();
    }
    {
      const auto t = fps_it->second.empty() ? std::nullopt : strict_number(fps_it->second);
      bool valid = t && *t >= 1 && *t <= int_max;
      if (valid && *t <= 4000) {
        video.framerate = static_cast<std::int32_t>(*t);
        video.framerate_x1000 = *t <= 1000 ? static_cast<std::int32_t>(*t * 1000) : static_cast<std::int32_t>(*t);
      } else if (valid) {
        const auto whole = (*t + 500) / 1000;
        valid = whole >= 1 && whole <= 4000;
        video.framerate = static_cast<std::int32_t>(whole);
        video.framerate_x1000 = static_cast<std::int32_t>(*t);
      }
      if (!valid) {
        QM_LOG(warning) << "Rejecting invalid client maxFPS [" << fps_it->second << "]";
        return refuse(400, "BAD REQUEST");
      }
    }

    video.client_refresh_rate_x100 = static_cast<std::int32_t>(r.read("x-nv-video[0].clientRefreshRateX100", 0, int_max));
    const auto max_bitrate_kbps = r.read("x-nv-vqos[0].bw.maximumBitrateKbps", 1, int_max);
    video.bitrate = static_cast<std::int32_t>(max_bitrate_kbps);
    video.client_bitrate_kbps = video.bitrate;
    video.slices_per_frame = static_cast<std::int32_t>(r.read("x-nv-video[0].videoEncoderSlicesPerFrame", 0, int_max));
    video.num_ref_frames = static_cast<std::int32_t>(r.read("x-nv-video[0].maxNumReferenceFrames", 0, int_max));
    video.encoder_csc_mode = static_cast<std::int32_t>(r.read("x-nv-video[0].encoderCscMode", 0, int_max));
    video.video_format = static_cast<std::int32_t>(r.read("x-nv-vqos[0].bitStreamFormat", 0, 3));
    video.dynamic_range = static_cast<std::int32_t>(r.read("x-nv-video[0].dynamicRangeMode", 0, int_max));
    video.chroma_sampling_type = static_cast<std::int32_t>(r.read("x-ss-video[0].chromaSamplingType", 0, int_max));
    video.intra_refresh = static_cast<std::int32_t>(r.read("x-ss-video[0].intraRefresh", 0, int_max));
    const auto configured_bitrate = r.read("x-ml-video.configuredBitrateKbps", 0, int_max);
    if (!r.ok) {
      return bad_request();
    }
    video.vrr_low_latency = launch.vrr_requested;
    if (settings.limit_framerate) {
      video.framerate_x1000 = launch.refresh_mhz;
    }

    if (video.client_refresh_rate_x100 > 0 && video.framerate > 0 &&
        std::lround(video.client_refresh_rate_x100 / 100.0) != video.framerate) {
      QM_LOG(warning) << "clientRefreshRateX100 (" << video.client_refresh_rate_x100 << " = "
                      << video.client_refresh_rate_x100 / 100.0 << "fps) disagrees with maxFPS (" << video.framerate
                      << "); ignoring clientRefreshRateX100";
      video.client_refresh_rate_x100 = 0;
    }

    // Bitrate request; the host's cap holds after every multiplication.
    const auto cap = [&](std::int64_t b) {
      return settings.max_bitrate > 0 && settings.max_bitrate < b ? std::int64_t {settings.max_bitrate} : std::min(b, int_max);
    };
    std::int64_t b = configured_bitrate != 0 ? configured_bitrate : max_bitrate_kbps;
    QM_LOG(info) << "Client Requested bitrate is [" << b << "kbps]";
    b = cap(b);
    QM_LOG(info) << "Host Streaming bitrate is [" << b << "kbps]";
    if (launch.refresh_mhz > 0) {
      const auto w = static_cast<std::uint32_t>(std::roundf(static_cast<float>(video.framerate) * 1000.0f / static_cast<float>(launch.refresh_mhz)));
      if (settings.limit_framerate && w > 1) {
        b = cap(b * w);
        QM_LOG(info) << "Warp factor [" << w << "] engaged";
      }
    }

    // Audio layout.
    if (audio.channels == 2) {
      for (const auto host : host_values) {
        QM_LOG(debug) << "Found Host: " << host;
        if (host.find("0.0.0.0") != std::string_view::npos) {
          audio.flags &= ~std::uint64_t {stream::audio_config_t::high_quality};
        } else {
          audio.flags |= stream::audio_config_t::high_quality;
        }
      }
    } else if (launch.surround_params.size() > 3) {
      const std::string_view s = launch.surround_params;
      const auto c = audio.channels;
      // Every character of the layout is one digit; anything else, or counts
      // that do not describe the channels, is no layout an encoder can use.
      const bool digits = std::all_of(s.begin(), s.end(), is_digit);
      const bool layout = digits && (s[0] == '6' || s[0] == '8') && s[0] - '0' == c && (s[1] - '0') + (s[2] - '0') == c &&
                          s.size() == static_cast<std::size_t>(c + 3);
      bool mapping_ok = layout;
      for (int i = 0; mapping_ok && i < c; ++i) {
        mapping_ok = s[3 + i] - '0' < c && (i < 6 || s[3 + i] - '0' <= 7);
      }
      if (!mapping_ok) {
        QM_LOG(warning) << "Rejecting RTSP ANNOUNCE: the launch's surround parameters do not describe " << c << " channels";
        return refuse(400, "BAD REQUEST");
      }
      auto &custom = audio.custom_stream_params;
      custom.channel_count = c;
      custom.stream_count = s[1] - '0';
      custom.coupled_stream_count = s[2] - '0';
      for (int i = 0; i < c; ++i) {
        custom.mapping[i] = static_cast<std::uint8_t>(s[3 + i] - '0');
      }
      audio.flags |= stream::audio_config_t::custom_surround_params;
    }
    if (launch.continuous_audio) {
      QM_LOG(info) << "Client requested continuous audio";
      audio.flags |= stream::audio_config_t::continuous_audio;
    }

    const bool input_only = launch.input_only || launch.kind == 1;
    audio.input_only = input_only;
    video.input_only = input_only;
    if (video.vrr_low_latency) {
      QM_LOG(info) << "Client requested VRR low-latency stream policy";
    }

    // Wavelet codec framing.
    if (video.video_format == 3) {
      std::optional<std::int64_t> features;
      if (const auto it = params.find("x-ss-video[0].sablewaveFeatures"); it != params.end()) {
        features = r.read("x-ss-video[0].sablewaveFeatures", 0, 0xFFFFFFFF);
      }
      const bool adaptive_fec = params.contains("x-ss-video[0].sablewaveAdaptiveFec");
      if (!r.ok) {
        return bad_request();
      }
      video.sablewave_packet_size = config.packet_size;
      video.sablewave_framing = adaptive_fec || (features && (*features & 1)) ? 0 : 1;
      QM_LOG(info) << "Client requested SableWave: framing=" << (video.sablewave_framing ? "length-prefixed" : "records")
                   << ", features=" << features.value_or(0) << ", adaptiveFec=" << (adaptive_fec ? "sent" : "absent")
                   << ", packetSize=" << config.packet_size;
    }

    // Dynamic range and 10-bit.
    const bool ten_bit = (video.video_format == 1 && settings.hevc_mode > 2) || (video.video_format == 2 && settings.av1_mode > 2) ||
                         (video.video_format == 3 && settings.sablewave_mode > 1);
    const bool sdr_10bit_asked = launch.hdr_requested && launch.prefer_10bit_sdr && !launch.hdr_forced_off;
    video.hdr_suppressed = launch.hdr_forced_off;
    if (sdr_10bit_asked && ten_bit) {
      QM_LOG(info) << "Client requested HDR, but 10-bit SDR is enabled for it; encoding Main10 without HDR";
      video.dynamic_range = 1;
      video.sdr_10bit = true;
    } else if (sdr_10bit_asked) {
      QM_LOG(info) << "10-bit SDR is enabled for this client, but Main10 is unavailable; using 8-bit SDR encode";
      video.dynamic_range = 0;
      video.sdr_10bit = false;
    } else if (video.dynamic_range == 0 && launch.hdr_requested && video.video_format != 3 && ten_bit) {
      QM_LOG(info) << "RTSP ANNOUNCE requested SDR while launch HDR is enabled; using HDR 10-bit encode";
      video.dynamic_range = 1;
    }
    video.rtx_hdr = settings.rtx_hdr_override && settings.rtx_hdr && video.video_format != 3 && video.dynamic_range > 0 &&
                    !video.sdr_10bit && !video.hdr_suppressed;
    video.rtx_hdr_peak_brightness = std::clamp(settings.rtx_hdr_peak_brightness, 400, 2000);

    // Deductions: FEC share, audio share, protocol overhead.
    if (b != 0) {
      QM_LOG(debug) << "Client configured bitrate is " << b << " Kbps";
      video.client_bitrate_kbps = static_cast<std::int32_t>(b);
      const int p_fec = settings.fec_percentage;
      if (p_fec <= 80 && video.video_format != 3) {
        b = static_cast<std::int64_t>(static_cast<float>(b) / (100.0f / static_cast<float>(100 - p_fec)));
      }
      const std::int64_t a = ((audio.flags & stream::audio_config_t::high_quality) ? 256 : 96) * audio.channels;
      b -= std::min(a, b / 5);
      b = b > 4999 ? b - 500 : b - b / 10;
      QM_LOG(debug) << "Final adjusted video encoding bitrate is " << b << " Kbps";
      video.bitrate = static_cast<std::int32_t>(b);
    }

    if (video.video_format == 1 && settings.hevc_mode == 1) {
      QM_LOG(warning) << "HEVC is disabled, yet the client requested HEVC";
      return refuse(400, "BAD REQUEST");
    }
    if (video.video_format == 2 && settings.av1_mode == 1) {
      QM_LOG(warning) << "AV1 is disabled, yet the client requested AV1";
      return refuse(400, "BAD REQUEST");
    }
    if (video.video_format == 3 && settings.sablewave_mode <= 1) {
      QM_LOG(warning) << "SableWave is disabled or unsupported, yet the client requested SableWave";
      return refuse(400, "BAD REQUEST");
    }
    return result;
  }

}  // namespace rtsp_stream
