// Native NVENC: session set-up, frames, bitrate changes, teardown.
#include "video/nvenc/nvenc_base.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "video/color.h"

namespace nvenc {

  using namespace api;

  namespace {
    constexpr std::array<const char *, 25> status_names {
      "NV_ENC_ERR_NO_ENCODE_DEVICE",
      "NV_ENC_ERR_UNSUPPORTED_DEVICE",
      "NV_ENC_ERR_INVALID_ENCODERDEVICE",
      "NV_ENC_ERR_INVALID_DEVICE",
      "NV_ENC_ERR_DEVICE_NOT_EXIST",
      "NV_ENC_ERR_INVALID_PTR",
      "NV_ENC_ERR_INVALID_EVENT",
      "NV_ENC_ERR_INVALID_PARAM",
      "NV_ENC_ERR_INVALID_CALL",
      "NV_ENC_ERR_OUT_OF_MEMORY",
      "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
      "NV_ENC_ERR_UNSUPPORTED_PARAM",
      "NV_ENC_ERR_LOCK_BUSY",
      "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
      "NV_ENC_ERR_INVALID_VERSION",
      "NV_ENC_ERR_MAP_FAILED",
      "NV_ENC_ERR_NEED_MORE_INPUT",
      "NV_ENC_ERR_ENCODER_BUSY",
      "NV_ENC_ERR_EVENT_NOT_REGISTERD",
      "NV_ENC_ERR_GENERIC",
      "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
      "NV_ENC_ERR_UNIMPLEMENTED",
      "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
      "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
      "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
    };

    const char *codec_text(std::int32_t codec) {
      switch (codec) {
        case 0:
          return "H.264";
        case 1:
          return "HEVC";
        case 2:
          return "AV1";
        default:
          return "unknown";
      }
    }

    GUID codec_guid_for(std::int32_t codec) {
      return codec == 0 ? NV_ENC_CODEC_H264_GUID : codec == 1 ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_AV1_GUID;
    }

    std::string hex(std::uint32_t value) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%x", value);
      return buf;
    }

    // Pops the context on every exit of the scope.
    struct context_scope_t {
      nvenc_base &base;

      ~context_scope_t() { base.pop_context(); }
    };

    std::uint16_t av1_chroma(std::uint16_t value) {
      const double fixed = std::round(value * 1.31072);
      return static_cast<std::uint16_t>(std::clamp(fixed, 0.0, 65535.0));
    }

    template<class Clock = std::chrono::steady_clock>
    double elapsed_ms(typename Clock::time_point start) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }  // namespace

  nvenc_base::nvenc_base(std::uint32_t device_type):
      device_type {device_type} {
    reset();
  }

  std::string nvenc_base::status_name(NVENCSTATUS status) {
    if (status == 0) {
      return {};
    }
    if (status >= 1 && status <= 25) {
      return status_names[status - 1];
    }
    return std::to_string(status);
  }

  bool nvenc_base::nvenc_failed(NVENCSTATUS status) {
    last_status = status;
    last_error_string = status_name(status);
    return status != NV_ENC_SUCCESS;
  }

  void nvenc_base::set_hdr_metadata(const platf::hdr_metadata_t &metadata) {
    hdr_metadata = metadata;
    hdr_metadata_present = true;
    QM_LOG(info) << "NvEnc: HDR metadata set (mastering peak " << metadata.max_display_luminance << " nits, MaxCLL " << metadata.max_content_light_level << " nits, MaxFALL " << metadata.max_frame_average_light_level << " nits)";
  }

  void nvenc_base::reset() {
    frame_size_logger = std::make_unique<logging::min_max_avg_periodic_logger<double>>("NvEnc: encoded frame sizes in kB", "", 20);
    encode_latency_logger = std::make_unique<logging::min_max_avg_periodic_logger<double>>("NvEnc: native encode call latency", "ms", 20);
    width = 0;
    height = 0;
    buffer_format = 0;
    max_ref_frames = 0;
    rfi_supported = false;
    codec = -1;
    api_version = 0;
    hdr_metadata_present = false;
    hdr_metadata = {};
  }

  bool nvenc_base::destroy_encoder() {
    if (!push_context()) {
      QM_LOG(error) << "NvEnc: couldn't enter the platform device context while destroying the encoder";
      return false;
    }
    context_scope_t scope {*this};
    if (output_bitstream) {
      if (nvenc_failed(nvenc->nvEncDestroyBitstreamBuffer(encoder, output_bitstream))) {
        QM_LOG(error) << "NvEnc: NvEncDestroyBitstreamBuffer() failed: " << last_error_string;
      }
      output_bitstream = nullptr;
    }
    if (registered_input) {
      if (nvenc_failed(nvenc->nvEncUnregisterResource(encoder, registered_input))) {
        QM_LOG(error) << "NvEnc: NvEncUnregisterResource() failed: " << last_error_string;
      }
      registered_input = nullptr;
    }
    if (encoder) {
      if (nvenc_failed(nvenc->nvEncDestroyEncoder(encoder))) {
        QM_LOG(error) << "NvEnc: NvEncDestroyEncoder() failed: " << last_error_string;
        if (!retains_undestroyed_encoder()) {
          encoder = nullptr;
        }
        return false;
      }
      encoder = nullptr;
    }
    reset();
    return true;
  }

  int nvenc_base::caps(const GUID &codec_guid, caps_e cap) {
    NV_ENC_CAPS_PARAM param {struct_version(struct_e::caps_param, api_version), cap};
    int value = 0;
    if (nvenc_failed(nvenc->nvEncGetEncodeCaps(encoder, codec_guid, &param, &value))) {
      QM_LOG(warning) << "NvEnc: NvEncGetEncodeCaps() failed after API selection: " << last_error_string;
      return 0;
    }
    return value;
  }

  bool nvenc_base::create_encoder(const video::config_t &config, const nvenc_colorspace_t &colorspace, std::uint32_t format, const platf::hdr_metadata_t *hdr) {
    if (!push_context()) {
      QM_LOG(error) << "NvEnc: couldn't enter the platform device context while creating the encoder";
      return false;
    }
    context_scope_t scope {*this};

    std::vector<std::uint32_t> candidates;
    switch (config.video_format) {
      case 0:
      case 1:
        candidates = {pack_version(13, 0), pack_version(12, 2), pack_version(12, 1), pack_version(12, 0), pack_version(11, 0)};
        break;
      case 2:
        candidates = {pack_version(13, 0), pack_version(12, 2), pack_version(12, 1)};
        break;
      default:
        QM_LOG(error) << "NvEnc: unknown video format " << config.video_format;
        return false;
    }

    // Every division below is by the frame rate.
    if (config.framerate < 1) {
      QM_LOG(error) << "NvEnc: invalid frame rate " << config.framerate;
      return false;
    }

    auto fail = [&]() {
      destroy_encoder();
      return false;
    };

    if (hdr) {
      set_hdr_metadata(*hdr);
    } else {
      hdr_metadata_present = false;
      hdr_metadata = {};
    }
    width = static_cast<std::uint32_t>(config.width);
    height = static_cast<std::uint32_t>(config.height);
    buffer_format = format;
    codec = config.video_format;
    rfi_supported = true;
    api_version = 0;
    init_params = {};
    const GUID codec_guid = codec_guid_for(codec);

    std::optional<NV_ENC_PRESET_CONFIG> preset;
    bool opened = false;

    auto handle_rejected = [&](const std::string &call) {
      QM_LOG(debug) << "NvEnc: " << call << " rejected API " << version_text(api_version ? api_version : 0);
      if (encoder) {
        if (nvenc_failed(nvenc->nvEncDestroyEncoder(encoder))) {
          QM_LOG(error) << "NvEnc: couldn't destroy the rejected API session: " << last_error_string;
          return false;
        }
        encoder = nullptr;
      }
      api_version = 0;
      return true;
    };

    for (const auto candidate : candidates) {
      if (!load_api(candidate)) {
        if (last_status == NV_ENC_ERR_INVALID_VERSION) {
          continue;
        }
        return fail();
      }

      NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open {};
      open.version = struct_version(struct_e::open_session, candidate);
      open.deviceType = device_type;
      open.device = device;
      open.apiVersion = candidate;
      if (nvenc_failed(nvenc->nvEncOpenEncodeSessionEx(&open, &encoder))) {
        encoder = nullptr;
        if (last_status == NV_ENC_ERR_INVALID_VERSION) {
          api_version = candidate;
          if (!handle_rejected("NvEncOpenEncodeSessionEx()")) {
            return fail();
          }
          continue;
        }
        QM_LOG(error) << "NvEnc: NvEncOpenEncodeSessionEx() failed for API " << version_text(candidate) << ": " << last_error_string;
        return fail();
      }
      api_version = candidate;

      std::uint32_t count = 0;
      if (nvenc_failed(nvenc->nvEncGetEncodeGUIDCount(encoder, &count))) {
        if (last_status == NV_ENC_ERR_INVALID_VERSION) {
          if (!handle_rejected("NvEncGetEncodeGUIDCount()")) {
            return fail();
          }
          continue;
        }
        QM_LOG(error) << "NvEnc: NvEncGetEncodeGUIDCount() failed: " << last_error_string;
        return fail();
      }
      std::vector<GUID> guids(std::min<std::uint32_t>(count, 64));
      std::uint32_t filled = 0;
      if (nvenc_failed(nvenc->nvEncGetEncodeGUIDs(encoder, guids.data(), static_cast<std::uint32_t>(guids.size()), &filled))) {
        if (last_status == NV_ENC_ERR_INVALID_VERSION) {
          if (!handle_rejected("NvEncGetEncodeGUIDs()")) {
            return fail();
          }
          continue;
        }
        QM_LOG(error) << "NvEnc: NvEncGetEncodeGUIDs() failed: " << last_error_string;
        return fail();
      }
      guids.resize(std::min<std::size_t>(filled, guids.size()));
      if (std::find(guids.begin(), guids.end(), codec_guid) == guids.end()) {
        QM_LOG(error) << "NvEnc: encoding format is not supported by the gpu";
        return fail();
      }

      struct query_t {
        const char *name;
        caps_e cap;
        int value = 0;
      };

      std::vector<query_t> queries {{"NvEncGetEncodeCaps(width)", NV_ENC_CAPS_WIDTH_MAX}, {"NvEncGetEncodeCaps(height)", NV_ENC_CAPS_HEIGHT_MAX}};
      if (buffer_format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT) {
        queries.push_back({"NvEncGetEncodeCaps(10-bit)", NV_ENC_CAPS_SUPPORT_10BIT_ENCODE});
      }
      queries.push_back({"NvEncGetEncodeCaps(rfi)", NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION});
      queries.push_back({"NvEncGetEncodeCaps(weighted prediction)", NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION});
      bool rejected = false;
      for (auto &q : queries) {
        NV_ENC_CAPS_PARAM param {struct_version(struct_e::caps_param, api_version), q.cap};
        if (nvenc_failed(nvenc->nvEncGetEncodeCaps(encoder, codec_guid, &param, &q.value))) {
          if (last_status == NV_ENC_ERR_INVALID_VERSION) {
            if (!handle_rejected(q.name)) {
              return fail();
            }
            rejected = true;
            break;
          }
          QM_LOG(error) << "NvEnc: " << q.name << " failed: " << last_error_string;
          return fail();
        }
      }
      if (rejected) {
        continue;
      }
      const int max_width = queries[0].value;
      const int max_height = queries[1].value;
      if (max_width < config.width || max_height < config.height) {
        QM_LOG(error) << "NvEnc: gpu max encode resolution " << max_width << 'x' << max_height << ", requested " << config.width << 'x' << config.height;
        return fail();
      }
      if (buffer_format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT && queries[2].value == 0) {
        QM_LOG(error) << "NvEnc: gpu doesn't support 10-bit encode";
        return fail();
      }
      const auto &rfi = queries[buffer_format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT ? 3 : 2];
      rfi_supported = rfi.value != 0;

      build_init_params(config, codec_guid);

      // Preset configuration.
      NV_ENC_PRESET_CONFIG query {};
      query.version = struct_version(struct_e::preset_config, api_version);
      query.presetCfg.version = struct_version(struct_e::config, api_version);
      QM_LOG(debug) << "NvEnc: querying preset config for API " << version_text(api_version) << " (preset_config_ver=0x" << hex(query.version) << " config_ver=0x" << hex(query.presetCfg.version) << ')';
      const auto ex_status = nvenc->nvEncGetEncodePresetConfigEx(encoder, codec_guid, init_params.presetGUID, init_params.tuningInfo, &query);
      if (ex_status == NV_ENC_SUCCESS) {
        preset = query;
      } else {
        const auto ex_name = status_name(ex_status);
        nvenc_failed(ex_status);
        QM_LOG(debug) << "NvEnc: NvEncGetEncodePresetConfigEx() returned " << ex_name << " for API " << version_text(api_version);
        const bool soft = ex_status == NV_ENC_ERR_INVALID_VERSION || ex_status == NV_ENC_ERR_UNSUPPORTED_PARAM;
        if (!soft) {
          QM_LOG(error) << "NvEnc: NvEncGetEncodePresetConfigEx() failed: " << ex_name;
          return fail();
        }
        if (codec == 2) {
          QM_LOG(warning) << "NvEnc: NvEncGetEncodePresetConfigEx() was rejected for API " << version_text(api_version) << "; will initialize with presetGUID + tuningInfo defaults";
        } else {
          query = {};
          query.version = struct_version(struct_e::preset_config, api_version);
          query.presetCfg.version = struct_version(struct_e::config, api_version);
          const auto status = nvenc->nvEncGetEncodePresetConfig(encoder, codec_guid, init_params.presetGUID, &query);
          if (status == NV_ENC_SUCCESS) {
            QM_LOG(debug) << "NvEnc: falling back to NvEncGetEncodePresetConfig() for API " << version_text(api_version);
            preset = query;
          } else {
            nvenc_failed(status);
            QM_LOG(debug) << "NvEnc: NvEncGetEncodePresetConfig() returned " << status_name(status) << " for API " << version_text(api_version);
            if (status != NV_ENC_ERR_INVALID_VERSION && status != NV_ENC_ERR_UNSUPPORTED_PARAM) {
              QM_LOG(error) << "NvEnc: NvEncGetEncodePresetConfigEx() failed: " << ex_name;
              QM_LOG(error) << "NvEnc: NvEncGetEncodePresetConfig() failed: " << status_name(status);
              return fail();
            }
            QM_LOG(warning) << "NvEnc: preset config queries were rejected for API " << version_text(api_version) << "; will initialize with presetGUID + tuningInfo defaults";
          }
        }
      }
      opened = true;
      break;
    }

    if (!opened) {
      QM_LOG(error) << "NvEnc: no compatible driver API found for " << codec_text(codec);
      return fail();
    }

    NV_ENC_CONFIG enc_config {};
    int engines = 0;
    bool custom_vbv = false;
    build_encode_config(config, colorspace, codec_guid, preset, enc_config, engines, custom_vbv);
    const auto split_label = split_label_and_mode(init_params);
    init_params.encodeConfig = &enc_config;

    if (nvenc_failed(nvenc->nvEncInitializeEncoder(encoder, &init_params))) {
      const auto first = last_error_string;
      const auto first_status = last_status;
      if (nvenc->nvEncGetLastErrorString) {
        const char *detail = nvenc->nvEncGetLastErrorString(encoder);
        if (detail && *detail) {
          QM_LOG(error) << "NvEnc: driver error detail: " << detail;
        }
      }
      const bool hdr10_lost = colorspace.tranfer_function == 16 && hdr_metadata_present && (api_version & 0xFF) == 13;
      if (preset || first_status != NV_ENC_ERR_INVALID_PARAM) {
        QM_LOG(error) << "NvEnc: NvEncInitializeEncoder() failed: " << first;
        return fail();
      }
      if (hdr10_lost) {
        QM_LOG(error) << "NvEnc: NvEncInitializeEncoder() failed: " << first << " (driver-default retry disabled because it would drop HDR10 metadata)";
        return fail();
      }
      if (codec == 2) {
        QM_LOG(error) << "NvEnc: NvEncInitializeEncoder() failed: " << first << " (AV1 preset fallback unavailable; skipping driver-default retry)";
        return fail();
      }
      QM_LOG(debug) << "NvEnc: explicit config rejected (" << first << "); retrying NvEncInitializeEncoder() with driver defaults";
      if (nvenc_failed(nvenc->nvEncDestroyEncoder(encoder))) {
        QM_LOG(error) << "NvEnc: couldn't destroy the rejected explicit-config session: " << last_error_string;
        return fail();
      }
      encoder = nullptr;
      NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open {};
      open.version = struct_version(struct_e::open_session, api_version);
      open.deviceType = device_type;
      open.device = device;
      open.apiVersion = api_version;
      if (nvenc_failed(nvenc->nvEncOpenEncodeSessionEx(&open, &encoder))) {
        encoder = nullptr;
        QM_LOG(error) << "NvEnc: NvEncInitializeEncoder() failed: " << first;
        return fail();
      }
      auto defaults = init_params;
      defaults.encodeConfig = nullptr;
      if (nvenc_failed(nvenc->nvEncInitializeEncoder(encoder, &defaults))) {
        QM_LOG(error) << "NvEnc: NvEncInitializeEncoder() failed with both explicit config (" << first << ") and driver defaults (" << last_error_string << ')';
        return fail();
      }
      QM_LOG(info) << "NvEnc: initialized with driver defaults (preset config was unavailable)";
    }

    encoder_config = enc_config;
    init_params.encodeConfig = &encoder_config;

    NV_ENC_CREATE_BITSTREAM_BUFFER create_bitstream {};
    create_bitstream.version = struct_version(struct_e::create_bitstream_buffer, api_version);
    if (nvenc_failed(nvenc->nvEncCreateBitstreamBuffer(encoder, &create_bitstream))) {
      QM_LOG(error) << "NvEnc: NvEncCreateBitstreamBuffer() failed: " << last_error_string;
      return fail();
    }
    output_bitstream = create_bitstream.bitstreamBuffer;
    if (!create_input_surface()) {
      return fail();
    }

    {
      char size[64];
      std::snprintf(size, sizeof size, "%1$.2f", config.bitrate * 0.125 / config.framerate);
      QM_LOG(debug) << "NvEnc: requested encoded frame size " << size << " kB";
    }

    std::string description = " api=" + version_text(api_version);
    if (buffer_format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT) {
      description += " 10-bit";
    }
    if (encoder_config.rcParams.multiPass != NV_ENC_MULTI_PASS_DISABLED) {
      description += " two-pass";
    }
    int vbv_increase = 0;
    {
      std::shared_lock lk {config::config_lock};
      vbv_increase = config::video.nvenc_vbv_increase;
    }
    if (vbv_increase > 0 && custom_vbv) {
      description += " vbv+" + std::to_string(vbv_increase);
    }
    if (rfi_supported) {
      description += " rfi";
    }
    if (encoder_config.rcParams.enableAQ) {
      description += " spatial-aq";
    }
    if (encoder_config.rcParams.enableTemporalAQ) {
      description += " temporal-aq";
    }
    if (engines > 0) {
      description += " engines=" + std::to_string(engines);
    }
    description += ' ' + split_label;

    const char *preset_name = "Unknown";
    const std::array<std::pair<GUID, const char *>, 7> presets {{
      {NV_ENC_PRESET_P1_GUID, "P1"},
      {NV_ENC_PRESET_P2_GUID, "P2"},
      {NV_ENC_PRESET_P3_GUID, "P3"},
      {NV_ENC_PRESET_P4_GUID, "P4"},
      {NV_ENC_PRESET_P5_GUID, "P5"},
      {NV_ENC_PRESET_P6_GUID, "P6"},
      {NV_ENC_PRESET_P7_GUID, "P7"},
    }};
    for (const auto &[guid, name] : presets) {
      if (guid == init_params.presetGUID) {
        preset_name = name;
      }
    }
    QM_LOG(info) << "NvEnc: created encoder " << codec_text(codec) << ' ' << preset_name << description;
    frame_size_logger = std::make_unique<logging::min_max_avg_periodic_logger<double>>("NvEnc: encoded frame sizes in kB", "", 20);
    encode_latency_logger = std::make_unique<logging::min_max_avg_periodic_logger<double>>("NvEnc: native encode call latency", "ms", 20);
    return true;
  }

  nvenc_encoded_frame nvenc_base::encode_frame(std::uint64_t frame_index, bool force_idr) {
    const auto start = std::chrono::steady_clock::now();
    struct latency_t {
      nvenc_base &base;
      std::chrono::steady_clock::time_point start;

      ~latency_t() { base.encode_latency_logger->collect_and_log(elapsed_ms(start)); }
    } latency {*this, start};

    if (!push_context()) {
      QM_LOG(error) << "NvEnc: couldn't enter the platform device context while encoding";
      return {};
    }
    context_scope_t scope {*this};
    if (!encoder) {
      return {};
    }
    if (!synchronize_input()) {
      QM_LOG(error) << "NvEnc: failed to synchronize input buffer";
      return {};
    }

    NV_ENC_MAP_INPUT_RESOURCE map {};
    map.version = struct_version(struct_e::map_input_resource, api_version);
    map.registeredResource = registered_input;
    if (nvenc_failed(nvenc->nvEncMapInputResource(encoder, &map))) {
      QM_LOG(error) << "NvEnc: NvEncMapInputResource() failed: " << last_error_string;
      return {};
    }
    struct unmap_t {
      nvenc_base &base;
      void *mapped;

      ~unmap_t() {
        if (base.nvenc_failed(base.nvenc->nvEncUnmapInputResource(base.encoder, mapped))) {
          QM_LOG(error) << "NvEnc: NvEncUnmapInputResource() failed: " << base.last_error_string;
        }
      }
    } unmap {*this, map.mappedResource};

    NV_ENC_PIC_PARAMS pic {};
    pic.version = struct_version(struct_e::pic_params, api_version);
    pic.inputWidth = width;
    pic.inputHeight = height;
    pic.encodePicFlags = force_idr ? NV_ENC_PIC_FLAG_FORCEIDR : 0;
    pic.inputTimeStamp = frame_index;
    pic.inputBuffer = map.mappedResource;
    pic.outputBitstream = output_bitstream;
    pic.completionEvent = nullptr;
    pic.bufferFmt = map.mappedBufferFmt;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;

    if (hdr_metadata_present && (api_version & 0xFF) == 13 && codec != 0) {
      const auto &m = hdr_metadata;
      if (m.max_content_light_level != 0 || m.max_frame_average_light_level != 0) {
        content_light_level_ = {m.max_content_light_level, m.max_frame_average_light_level};
        pic.pMaxCll = &content_light_level_;
      }
      if (m.max_display_luminance != 0) {
        // The record holds red, green, blue; NVENC takes green, blue, red.
        const auto &r = m.display_primaries[0];
        const auto &g = m.display_primaries[1];
        const auto &b = m.display_primaries[2];
        if (codec == 1) {
          mastering_display_.g = {g.x, g.y};
          mastering_display_.b = {b.x, b.y};
          mastering_display_.r = {r.x, r.y};
          mastering_display_.whitePoint = {m.white_point.x, m.white_point.y};
          mastering_display_.maxLuma = std::uint32_t {m.max_display_luminance} * 10000;
          mastering_display_.minLuma = m.min_display_luminance;
        } else {
          mastering_display_.g = {av1_chroma(g.x), av1_chroma(g.y)};
          mastering_display_.b = {av1_chroma(b.x), av1_chroma(b.y)};
          mastering_display_.r = {av1_chroma(r.x), av1_chroma(r.y)};
          mastering_display_.whitePoint = {av1_chroma(m.white_point.x), av1_chroma(m.white_point.y)};
          mastering_display_.maxLuma = std::uint32_t {m.max_display_luminance} * 256;
          mastering_display_.minLuma = static_cast<std::uint32_t>(std::lround(m.min_display_luminance * 1.6384));
        }
        pic.pMasteringDisplay = &mastering_display_;
      }
    }

    if (nvenc_failed(nvenc->nvEncEncodePicture(encoder, &pic))) {
      QM_LOG(error) << "NvEnc: NvEncEncodePicture() failed: " << last_error_string;
      return {};
    }

    NV_ENC_LOCK_BITSTREAM lock {};
    lock.version = struct_version(struct_e::lock_bitstream, api_version);
    lock.outputBitstream = output_bitstream;
    lock.doNotWait = 0;
    if (nvenc_failed(nvenc->nvEncLockBitstream(encoder, &lock))) {
      QM_LOG(error) << "NvEnc: NvEncLockBitstream() failed: " << last_error_string;
      return {};
    }

    nvenc_encoded_frame frame;
    const auto *bytes = static_cast<const std::uint8_t *>(lock.bitstreamBufferPtr);
    if (bytes) {
      frame.data.assign(bytes, bytes + lock.bitstreamSizeInBytes);
    }
    frame.frame_index = lock.outputTimeStamp;
    frame.idr = lock.pictureType == NV_ENC_PIC_TYPE_IDR;
    frame.after_ref_frame_invalidation = rfi_pending;
    rfi_pending = false;
    last_encoded_frame_index = frame_index;
    if (frame.idr) {
      QM_LOG(debug) << "NvEnc: idr frame " << frame.frame_index;
    }

    if (nvenc_failed(nvenc->nvEncUnlockBitstream(encoder, lock.outputBitstream))) {
      QM_LOG(error) << "NvEnc: NvEncUnlockBitstream() failed: " << last_error_string;
    }
    frame_size_logger->collect_and_log(frame.data.size() / 1000.0);
    return frame;
  }

  bool nvenc_base::set_bitrate(int kbps) {
    if (!push_context()) {
      return false;
    }
    context_scope_t scope {*this};
    if (!encoder || !nvenc) {
      QM_LOG(warning) << "NvEnc: encoder not initialized; cannot change bitrate";
      return false;
    }
    if (kbps < 1 || kbps > 800000) {
      QM_LOG(error) << "NvEnc: out-of-range bitrate " << kbps << " kbps";
      return false;
    }
    auto new_config = encoder_config;
    const std::uint64_t bits = std::uint64_t(kbps) * 1000;
    new_config.rcParams.averageBitRate = static_cast<std::uint32_t>(bits);
    new_config.rcParams.maxBitRate = static_cast<std::uint32_t>(bits);
    const std::uint64_t kept_vbv = encoder_config.rcParams.vbvBufferSize;
    const std::uint64_t kept_bitrate = encoder_config.rcParams.averageBitRate;
    if (kept_vbv != 0 && kept_bitrate != 0) {
      new_config.rcParams.vbvBufferSize = static_cast<std::uint32_t>(std::max<std::uint64_t>(kept_vbv * bits / kept_bitrate, 100000));
    }

    NV_ENC_RECONFIGURE_PARAMS params {};
    params.version = struct_version(struct_e::reconfigure_params, api_version);
    params.reInitEncodeParams = init_params;
    params.reInitEncodeParams.encodeConfig = &new_config;
    const bool raise = bits > kept_bitrate;
    params.resetEncoder = raise ? 1 : 0;
    params.forceIDR = raise ? 1 : 0;
    if (nvenc_failed(nvenc->nvEncReconfigureEncoder(encoder, &params))) {
      QM_LOG(error) << "NvEnc: nvEncReconfigureEncoder() for " << kbps << " kbps failed: " << last_error_string;
      return false;
    }
    encoder_config.rcParams.averageBitRate = new_config.rcParams.averageBitRate;
    encoder_config.rcParams.maxBitRate = new_config.rcParams.maxBitRate;
    encoder_config.rcParams.vbvBufferSize = new_config.rcParams.vbvBufferSize;
    QM_LOG(info) << "NvEnc: " << (init_params.encodeGUID == NV_ENC_CODEC_HEVC_GUID ? "HEVC" : "H.264/AV1") << " bitrate reconfigured to " << kbps << " kbps";
    return true;
  }

}  // namespace nvenc
