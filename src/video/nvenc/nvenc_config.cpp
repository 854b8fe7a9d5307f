// The values the native encoder puts into its initialisation parameters and
// encode configuration, by codec and API version.
#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "video/color.h"
#include "video/nvenc/nvenc_base.h"

namespace nvenc {

  using namespace api;

  namespace {
    struct nvenc_settings_t {
      int preset;
      int twopass;
      int vbv_increase;
      bool spatial_aq;
      bool temporal_aq;
      bool h264_cavlc;
      int split_encode;
    };

    nvenc_settings_t read_settings() {
      std::shared_lock lk {config::config_lock};
      const auto &v = config::video;
      return {v.nvenc_preset, v.nvenc_twopass, v.nvenc_vbv_increase, v.nvenc_spatial_aq, v.nvenc_temporal_aq, v.nvenc_h264_cavlc, v.nvenc_split_encode};
    }

    GUID preset_guid(int preset) {
      switch (preset) {
        case 2:
          return NV_ENC_PRESET_P2_GUID;
        case 3:
          return NV_ENC_PRESET_P3_GUID;
        case 4:
          return NV_ENC_PRESET_P4_GUID;
        case 5:
          return NV_ENC_PRESET_P5_GUID;
        case 6:
          return NV_ENC_PRESET_P6_GUID;
        default:
          return preset >= 7 ? NV_ENC_PRESET_P7_GUID : NV_ENC_PRESET_P1_GUID;
      }
    }

    void fill_vui(NV_ENC_CONFIG_VUI_PARAMETERS &vui, const nvenc_colorspace_t &c) {
      vui.videoSignalTypePresentFlag = 1;
      vui.videoFormat = 5;
      vui.videoFullRangeFlag = c.full_range;
      vui.colourDescriptionPresentFlag = 1;
      vui.colourPrimaries = c.primaries;
      vui.transferCharacteristics = c.tranfer_function;
      vui.colourMatrix = c.matrix;
      vui.chromaSampleLocationFlag = 1;
      vui.chromaSampleLocationTop = 0;
      vui.chromaSampleLocationBot = 0;
      vui.bitstreamRestrictionFlag = 1;
    }

    bool api_at_least_12_2(std::uint32_t api) {
      const auto major = api & 0xFF;
      const auto minor = api >> 24;
      return major > 12 || (major == 12 && minor >= 2);
    }
  }  // namespace

  nvenc_colorspace_t nvenc_colorspace_from(const video::colorspace_t &colorspace) {
    static constexpr std::uint32_t primaries[] {6, 1, 9, 9};
    static constexpr std::uint32_t transfer[] {6, 1, 14, 16};
    static constexpr std::uint32_t matrix[] {6, 1, 9, 9};
    const auto index = std::clamp(static_cast<int>(colorspace.colorspace), 0, 3);
    return {primaries[index], transfer[index], matrix[index], static_cast<std::uint8_t>(colorspace.full_range ? 1 : 0)};
  }

  void nvenc_base::build_init_params(const video::config_t &config, const GUID &codec_guid) {
    const auto settings = read_settings();
    init_params = {};
    init_params.version = struct_version(struct_e::initialize_params, api_version);
    init_params.encodeGUID = codec_guid;
    init_params.presetGUID = preset_guid(settings.preset);
    init_params.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    init_params.encodeWidth = init_params.darWidth = static_cast<std::uint32_t>(config.width);
    init_params.encodeHeight = init_params.darHeight = static_cast<std::uint32_t>(config.height);
    init_params.frameRateNum = static_cast<std::uint32_t>(config.framerate);
    init_params.frameRateDen = 1;
    if (config.framerate_x100 > 0) {
      const auto [num, den] = video::framerate_to_rational(config.framerate_x100);
      init_params.frameRateNum = static_cast<std::uint32_t>(num);
      init_params.frameRateDen = static_cast<std::uint32_t>(den);
    }
    init_params.enableEncodeAsync = 0;
    init_params.enablePTD = 1;
    init_params.enableWeightedPrediction = 0;
  }

  std::string nvenc_base::split_label_and_mode(NV_ENC_INITIALIZE_PARAMS &params) {
    if (codec == 0) {
      return "split-frame=n/a";
    }
    const auto major = api_version & 0xFF;
    const auto minor = api_version >> 24;
    const bool supported = (major == 12 && (minor == 1 || minor == 2)) || (major == 13 && minor == 0);
    if (!supported) {
      return "split-frame=disabled(api<12.1)";
    }
    switch (read_settings().split_encode) {
      case 1:
        params.splitEncodeMode = NV_ENC_SPLIT_AUTO_FORCED_MODE;
        return "split-frame=forced";
      case 2:
        params.splitEncodeMode = NV_ENC_SPLIT_DISABLE_MODE;
        return "split-frame=disabled";
      default:
        params.splitEncodeMode = NV_ENC_SPLIT_AUTO_MODE;
        return "split-frame=auto";
    }
  }

  void nvenc_base::build_encode_config(const video::config_t &config, const nvenc_colorspace_t &colorspace, const GUID &codec_guid, const std::optional<NV_ENC_PRESET_CONFIG> &preset, NV_ENC_CONFIG &out, int &engines, bool &custom_vbv) {
    const auto settings = read_settings();
    engines = caps(codec_guid, NV_ENC_CAPS_NUM_ENCODER_ENGINES);

    if (preset) {
      out = preset->presetCfg;
    } else {
      out = {};
      out.version = struct_version(struct_e::config, api_version);
    }
    out.profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
    out.gopLength = NVENC_INFINITE_GOPLENGTH;
    out.frameIntervalP = 1;
    auto &rc = out.rcParams;
    rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    rc.averageBitRate = static_cast<std::uint32_t>(std::uint64_t(std::max(config.bitrate, 0)) * 1000);
    rc.enableLookahead = 0;
    rc.zeroReorderDelay = 1;
    rc.lowDelayKeyFrameScale = 1;
    rc.enableAQ = settings.spatial_aq;
    rc.enableTemporalAQ = settings.temporal_aq && caps(codec_guid, NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ) != 0;
    rc.multiPass = settings.twopass == 1 ? NV_ENC_TWO_PASS_QUARTER_RESOLUTION : settings.twopass == 2 ? NV_ENC_TWO_PASS_FULL_RESOLUTION : NV_ENC_MULTI_PASS_DISABLED;

    custom_vbv = caps(codec_guid, NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE) != 0;
    if (custom_vbv) {
      // One frame's worth; the frame rate was checked to be at least 1.
      std::uint64_t vbv = rc.averageBitRate / static_cast<std::uint32_t>(std::max(config.framerate, 1));
      if (settings.vbv_increase > 0) {
        vbv += vbv * static_cast<std::uint64_t>(settings.vbv_increase) / 100;
      }
      rc.vbvBufferSize = static_cast<std::uint32_t>(vbv);
    }

    const bool multiple_refs = caps(codec_guid, NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES) != 0;
    auto ref_count = [&](std::uint32_t fallback) -> std::uint32_t {
      std::uint32_t count = config.num_ref_frames > 0 ? static_cast<std::uint32_t>(config.num_ref_frames) : fallback;
      if (!multiple_refs) {
        count = 1;
        rfi_supported = false;
      }
      max_ref_frames = count;
      return count;
    };
    const bool ten_bit = buffer_format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT;
    const std::uint32_t slices = static_cast<std::uint32_t>(std::max(config.slices_per_frame, 0));

    auto intra_refresh = [&](auto &codec_config) {
      if (config.intra_refresh != 1) {
        return;
      }
      if (caps(codec_guid, NV_ENC_CAPS_SUPPORT_INTRA_REFRESH) != 0) {
        codec_config.enableIntraRefresh = 1;
        codec_config.outputRecoveryPointSEI = 1;
        codec_config.intraRefreshPeriod = 300;
        codec_config.intraRefreshCnt = 299;
        if (caps(codec_guid, NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH) != 0) {
          codec_config.singleSliceIntraRefresh = 1;
        } else {
          QM_LOG(warning) << "NvEnc: Single Slice Intra Refresh not supported";
        }
      } else {
        QM_LOG(error) << "NvEnc: Client asked for intra-refresh but the encoder does not support intra-refresh";
      }
    };

    const bool hdr_signalling = colorspace.tranfer_function == 16 && hdr_metadata_present && (api_version & 0xFF) == 13;

    if (codec == 0) {
      auto &h = out.encodeCodecConfig.h264Config;
      out.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
      h.repeatSPSPPS = 1;
      h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
      h.sliceMode = 3;
      h.sliceModeData = slices;
      h.chromaFormatIDC = 1;
      h.entropyCodingMode = caps(codec_guid, NV_ENC_CAPS_SUPPORT_CABAC) != 0 && !settings.h264_cavlc ? NV_ENC_H264_ENTROPY_CODING_MODE_CABAC : NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC;
      h.maxNumRefFrames = ref_count(5);
      h.numRefL0 = 1;
      h.enableFillerDataInsertion = 0;
      if (api_at_least_12_2(api_version)) {
        h.inputBitDepth = h.outputBitDepth = ten_bit ? 10 : 8;
      }
      fill_vui(h.h264VUIParameters, colorspace);
      intra_refresh(h);
    } else if (codec == 1) {
      auto &h = out.encodeCodecConfig.hevcConfig;
      h.repeatSPSPPS = 1;
      h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
      h.sliceMode = 3;
      h.sliceModeData = slices;
      h.chromaFormatIDC = 1;
      h.maxNumRefFramesInDPB = ref_count(5);
      h.numRefL0 = 1;
      h.enableFillerDataInsertion = 0;
      if (api_at_least_12_2(api_version)) {
        h.inputBitDepth = h.outputBitDepth = ten_bit ? 10 : 8;
      } else if (ten_bit) {
        h.pixelBitDepthMinus8 = 2;
      }
      fill_vui(h.hevcVUIParameters, colorspace);
      if (hdr_signalling) {
        h.outputMaxCll = (hdr_metadata.max_content_light_level != 0 || hdr_metadata.max_frame_average_light_level != 0) ? 1 : 0;
        h.outputMasteringDisplay = hdr_metadata.max_display_luminance != 0 ? 1 : 0;
      }
      intra_refresh(h);
    } else {
      auto &a = out.encodeCodecConfig.av1Config;
      out.profileGUID = NV_ENC_AV1_PROFILE_MAIN_GUID;
      a.level = NV_ENC_LEVEL_AV1_AUTOSELECT;
      a.repeatSeqHdr = 1;
      a.idrPeriod = NVENC_INFINITE_GOPLENGTH;
      if (slices > 1) {
        const double log2n = std::log2(double(slices));
        a.numTileColumns = 1u << static_cast<unsigned>(std::floor(log2n / 2));
        a.numTileRows = 1u << static_cast<unsigned>(std::ceil(log2n / 2));
      }
      a.chromaFormatIDC = 1;
      a.maxNumRefFramesInDPB = ref_count(8);
      a.numFwdRefs = 1;
      a.enableBitstreamPadding = 0;
      if (api_at_least_12_2(api_version)) {
        a.inputBitDepth = a.outputBitDepth = ten_bit ? 10 : 8;
      } else if (ten_bit) {
        a.inputPixelBitDepthMinus8 = 2;
        a.pixelBitDepthMinus8 = 2;
      }
      a.colorPrimaries = colorspace.primaries;
      a.transferCharacteristics = colorspace.tranfer_function;
      a.matrixCoefficients = colorspace.matrix;
      a.colorRange = colorspace.full_range;
      a.chromaSamplePosition = 1;
      if (hdr_signalling) {
        a.outputMaxCll = (hdr_metadata.max_content_light_level != 0 || hdr_metadata.max_frame_average_light_level != 0) ? 1 : 0;
        a.outputMasteringDisplay = hdr_metadata.max_display_luminance != 0 ? 1 : 0;
      }
    }
  }

}  // namespace nvenc
