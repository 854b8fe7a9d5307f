// Control block of our stand-in NVIDIA encode library: tests script the
// statuses each entry point returns and read back what the encoder passed.
// The test finds it with dlsym on the library the encoder loaded.
#pragma once

#include <cstdint>
#include <vector>

#include "video/nvenc/nvenc_api.h"

namespace nvenc_stub {

  using namespace nvenc::api;

  struct control_t {
    // Scripted behaviour.
    std::uint32_t max_version = (13u << 4) | 0;  // major << 4 | minor
    NVENCSTATUS max_version_status = 0;
    NVENCSTATUS create_instance_status = 0;
    std::uint32_t accept_api_max = 0;  // OpenSessionEx refuses newer APIs with 15; 0 accepts all
    NVENCSTATUS open_status = 0;  // any other failure of OpenSessionEx
    NVENCSTATUS guid_count_status = 0;
    std::vector<GUID> guids {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID, NV_ENC_CODEC_AV1_GUID};
    int caps[64] {};
    NVENCSTATUS caps_status = 0;
    NVENCSTATUS preset_ex_status = 0;
    NVENCSTATUS preset_status = 0;
    NVENCSTATUS init_status_explicit = 0;  // NvEncInitializeEncoder with a configuration
    NVENCSTATUS init_status_default = 0;  // without one (driver defaults)
    NVENCSTATUS destroy_status = 0;
    NVENCSTATUS register_status = 0;
    NVENCSTATUS encode_status = 0;
    NVENCSTATUS reconfigure_status = 0;
    NVENCSTATUS invalidate_status = 0;
    std::uint32_t output_picture_type = 1;  // IDR (3) is also returned for forced IDRs
    std::int64_t output_index_offset = 0;  // added to the submitted index
    std::vector<std::uint8_t> output_bytes {0, 0, 0, 1, 0x65, 0x88};
    bool offer_io_streams = true;  // list nvEncSetIOCudaStreams (older drivers lack it)
    NVENCSTATUS io_streams_status = 0;

    // Recorded.
    int create_instance_calls = 0;
    std::vector<std::uint32_t> function_list_versions;
    std::vector<std::uint32_t> open_api_versions;
    int open_sessions = 0;  // open minus destroyed
    int destroy_calls = 0;
    int init_calls = 0;
    bool last_init_had_config = false;
    NV_ENC_INITIALIZE_PARAMS last_init {};
    NV_ENC_CONFIG last_config {};
    NV_ENC_PIC_PARAMS last_pic {};
    bool last_pic_had_mastering = false;
    bool last_pic_had_cll = false;
    MASTERING_DISPLAY_INFO last_mastering {};
    CONTENT_LIGHT_LEVEL last_cll {};
    int reconfigure_calls = 0;
    NV_ENC_RECONFIGURE_PARAMS last_reconfigure {};
    NV_ENC_CONFIG last_reconfigure_config {};
    std::vector<std::uint64_t> invalidated;
    int registered = 0;
    int bitstream_buffers = 0;
    int mapped = 0;
    int io_streams_calls = 0;
    void *io_input_stream = nullptr;  // the streams the pointers pointed at
    void *io_output_stream = nullptr;
  };

  using control_fn = control_t *(*)();

}  // namespace nvenc_stub
