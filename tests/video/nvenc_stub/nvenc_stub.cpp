// Our stand-in of the NVIDIA encode library: the two exported entry points
// and a function list whose calls follow the script in control_t.
#include "nvenc_stub.h"

#include <cstring>

using namespace nvenc_stub;

namespace {
  control_t control_block;
  int session_token;
  int bitstream_token;
  int resource_token;
  int mapped_token;

  NVENCSTATUS open_session_ex(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS *params, encoder_t *encoder) {
    auto &c = control_block;
    c.open_api_versions.push_back(params->apiVersion);
    if (c.accept_api_max) {
      const auto major = params->apiVersion & 0xFF;
      const auto minor = params->apiVersion >> 24;
      const auto max_major = c.accept_api_max & 0xFF;
      const auto max_minor = c.accept_api_max >> 24;
      if (major > max_major || (major == max_major && minor > max_minor)) {
        return NV_ENC_ERR_INVALID_VERSION;
      }
    }
    if (c.open_status) {
      return c.open_status;
    }
    *encoder = &session_token;
    ++c.open_sessions;
    return 0;
  }

  NVENCSTATUS guid_count(encoder_t, std::uint32_t *count) {
    *count = static_cast<std::uint32_t>(control_block.guids.size());
    return control_block.guid_count_status;
  }

  NVENCSTATUS guids(encoder_t, GUID *out, std::uint32_t size, std::uint32_t *count) {
    std::uint32_t n = 0;
    for (; n < size && n < control_block.guids.size(); ++n) {
      out[n] = control_block.guids[n];
    }
    *count = n;
    return 0;
  }

  NVENCSTATUS caps(encoder_t, GUID, NV_ENC_CAPS_PARAM *param, int *value) {
    if (control_block.caps_status) {
      return control_block.caps_status;
    }
    *value = control_block.caps[param->capsToQuery & 63];
    return 0;
  }

  NVENCSTATUS preset_config_ex(encoder_t, GUID, GUID, std::uint32_t, NV_ENC_PRESET_CONFIG *config) {
    if (control_block.preset_ex_status) {
      return control_block.preset_ex_status;
    }
    config->presetCfg.rcParams.vbvInitialDelay = 1234;
    return 0;
  }

  NVENCSTATUS preset_config(encoder_t, GUID, GUID, NV_ENC_PRESET_CONFIG *config) {
    if (control_block.preset_status) {
      return control_block.preset_status;
    }
    config->presetCfg.rcParams.vbvInitialDelay = 4321;
    return 0;
  }

  NVENCSTATUS initialize(encoder_t, NV_ENC_INITIALIZE_PARAMS *params) {
    auto &c = control_block;
    ++c.init_calls;
    c.last_init = *params;
    c.last_init_had_config = params->encodeConfig != nullptr;
    if (params->encodeConfig) {
      c.last_config = *params->encodeConfig;
      return c.init_status_explicit;
    }
    return c.init_status_default;
  }

  NVENCSTATUS create_bitstream(encoder_t, NV_ENC_CREATE_BITSTREAM_BUFFER *params) {
    params->bitstreamBuffer = &bitstream_token;
    ++control_block.bitstream_buffers;
    return 0;
  }

  NVENCSTATUS destroy_bitstream(encoder_t, void *) {
    --control_block.bitstream_buffers;
    return 0;
  }

  NVENCSTATUS register_resource(encoder_t, NV_ENC_REGISTER_RESOURCE *params) {
    if (control_block.register_status) {
      return control_block.register_status;
    }
    params->registeredResource = &resource_token;
    ++control_block.registered;
    return 0;
  }

  NVENCSTATUS unregister_resource(encoder_t, void *) {
    --control_block.registered;
    return 0;
  }

  NVENCSTATUS map_input(encoder_t, NV_ENC_MAP_INPUT_RESOURCE *params) {
    params->mappedResource = &mapped_token;
    params->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    ++control_block.mapped;
    return 0;
  }

  NVENCSTATUS unmap_input(encoder_t, void *) {
    --control_block.mapped;
    return 0;
  }

  std::uint64_t last_timestamp;
  bool last_forced_idr;

  NVENCSTATUS encode_picture(encoder_t, NV_ENC_PIC_PARAMS *pic) {
    auto &c = control_block;
    c.last_pic = *pic;
    c.last_pic_had_mastering = pic->pMasteringDisplay != nullptr;
    c.last_pic_had_cll = pic->pMaxCll != nullptr;
    if (pic->pMasteringDisplay) {
      c.last_mastering = *pic->pMasteringDisplay;
    }
    if (pic->pMaxCll) {
      c.last_cll = *pic->pMaxCll;
    }
    last_timestamp = pic->inputTimeStamp;
    last_forced_idr = (pic->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
    return c.encode_status;
  }

  NVENCSTATUS lock_bitstream(encoder_t, NV_ENC_LOCK_BITSTREAM *lock) {
    auto &c = control_block;
    lock->bitstreamBufferPtr = c.output_bytes.data();
    lock->bitstreamSizeInBytes = static_cast<std::uint32_t>(c.output_bytes.size());
    lock->outputTimeStamp = last_timestamp + c.output_index_offset;
    lock->pictureType = last_forced_idr ? NV_ENC_PIC_TYPE_IDR : c.output_picture_type;
    return 0;
  }

  NVENCSTATUS unlock_bitstream(encoder_t, void *) {
    return 0;
  }

  NVENCSTATUS destroy_encoder(encoder_t) {
    auto &c = control_block;
    ++c.destroy_calls;
    if (c.destroy_status) {
      return c.destroy_status;
    }
    --c.open_sessions;
    return 0;
  }

  NVENCSTATUS invalidate(encoder_t, std::uint64_t index) {
    control_block.invalidated.push_back(index);
    return control_block.invalidate_status;
  }

  NVENCSTATUS reconfigure(encoder_t, NV_ENC_RECONFIGURE_PARAMS *params) {
    auto &c = control_block;
    ++c.reconfigure_calls;
    c.last_reconfigure = *params;
    if (params->reInitEncodeParams.encodeConfig) {
      c.last_reconfigure_config = *params->reInitEncodeParams.encodeConfig;
    }
    return c.reconfigure_status;
  }

  NVENCSTATUS set_io_streams(encoder_t, void *input, void *output) {
    auto &c = control_block;
    ++c.io_streams_calls;
    c.io_input_stream = input ? *static_cast<void **>(input) : nullptr;
    c.io_output_stream = output ? *static_cast<void **>(output) : nullptr;
    return c.io_streams_status;
  }

  const char *last_error(encoder_t) {
    return "stub detail";
  }
}  // namespace

extern "C" {

  __attribute__((visibility("default"))) NVENCSTATUS NvEncodeAPIGetMaxSupportedVersion(std::uint32_t *version) {
    *version = control_block.max_version;
    return control_block.max_version_status;
  }

  __attribute__((visibility("default"))) NVENCSTATUS NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST *list) {
    auto &c = control_block;
    ++c.create_instance_calls;
    c.function_list_versions.push_back(list->version);
    if (c.create_instance_status) {
      return c.create_instance_status;
    }
    list->nvEncOpenEncodeSessionEx = open_session_ex;
    list->nvEncGetEncodeGUIDCount = guid_count;
    list->nvEncGetEncodeGUIDs = guids;
    list->nvEncGetEncodeCaps = caps;
    list->nvEncGetEncodePresetConfigEx = preset_config_ex;
    list->nvEncGetEncodePresetConfig = preset_config;
    list->nvEncInitializeEncoder = initialize;
    list->nvEncCreateBitstreamBuffer = create_bitstream;
    list->nvEncDestroyBitstreamBuffer = destroy_bitstream;
    list->nvEncRegisterResource = register_resource;
    list->nvEncUnregisterResource = unregister_resource;
    list->nvEncMapInputResource = map_input;
    list->nvEncUnmapInputResource = unmap_input;
    list->nvEncEncodePicture = encode_picture;
    list->nvEncLockBitstream = lock_bitstream;
    list->nvEncUnlockBitstream = unlock_bitstream;
    list->nvEncDestroyEncoder = destroy_encoder;
    list->nvEncInvalidateRefFrames = invalidate;
    list->nvEncReconfigureEncoder = reconfigure;
    list->nvEncGetLastErrorString = last_error;
    if (c.offer_io_streams) {
      list->nvEncSetIOCudaStreams = set_io_streams;
    }
    return 0;
  }

  __attribute__((visibility("default"))) control_t *nvenc_stub_control() {
    return &control_block;
  }
}
