// The native NVENC encoder: session set-up with API-version negotiation,
// frames, live bitrate changes, reference-frame invalidation state and
// teardown that never frees what a live session may still touch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "platform/linux/capture/display.h"
#include "video/nvenc/nvenc_api.h"

namespace nvenc {

  // Colour signalling handed over by the encode device (H.273 code points).
  struct nvenc_colorspace_t {
    std::uint32_t primaries = 2;
    std::uint32_t tranfer_function = 2;
    std::uint32_t matrix = 2;
    std::uint8_t full_range = 0;
  };

  // The colour signalling of a stream's colour description: primaries 6, 1,
  // 9, 9; transfer 6, 1, 14, 16; matrix 6, 1, 9, 9 for Rec. 601, Rec. 709,
  // BT.2020 SDR and BT.2020 PQ.
  nvenc_colorspace_t nvenc_colorspace_from(const video::colorspace_t &colorspace);

  struct nvenc_encoded_frame {
    std::vector<std::uint8_t> data;  // empty when the encode failed
    std::uint64_t frame_index = 0;
    bool idr = false;
    bool after_ref_frame_invalidation = false;
  };

  class nvenc_base {
  public:
    explicit nvenc_base(std::uint32_t device_type);
    nvenc_base(const nvenc_base &) = delete;
    nvenc_base &operator=(const nvenc_base &) = delete;
    virtual ~nvenc_base() = default;

    virtual bool push_context() { return true; }

    virtual void pop_context() {}

    // Whether an encoder whose destruction failed keeps its handle.
    virtual bool retains_undestroyed_encoder() const { return false; }

    virtual bool load_api(std::uint32_t api_version) = 0;
    virtual bool create_input_surface() = 0;

    virtual bool synchronize_input() { return true; }

    // Records the status and its name; true for any failure.
    bool nvenc_failed(api::NVENCSTATUS status);

    void set_hdr_metadata(const platf::hdr_metadata_t &metadata);

    bool create_encoder(const video::config_t &config, const nvenc_colorspace_t &colorspace, std::uint32_t buffer_format, const platf::hdr_metadata_t *hdr);

    // True when every native resource was released.
    bool destroy_encoder();

    nvenc_encoded_frame encode_frame(std::uint64_t frame_index, bool force_idr);

    bool set_bitrate(int kbps);

    static std::string status_name(api::NVENCSTATUS status);

    // State, read by the native session's reference-frame invalidation.
    std::uint32_t device_type;
    api::encoder_t encoder = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t buffer_format = 0;
    std::int32_t codec = -1;  // 0 H.264, 1 HEVC, 2 AV1
    std::uint32_t max_ref_frames = 0;
    bool rfi_supported = false;
    std::string last_error_string;
    void *device = nullptr;
    std::shared_ptr<api::NV_ENCODE_API_FUNCTION_LIST> nvenc;
    void *registered_input = nullptr;
    std::uint32_t api_version = 0;
    api::NVENCSTATUS last_status = 0;
    void *output_bitstream = nullptr;
    std::uint64_t last_encoded_frame_index = 0;
    bool rfi_pending = false;
    std::pair<std::uint64_t, std::uint64_t> last_rfi_range {0, 0};
    std::unique_ptr<logging::min_max_avg_periodic_logger<double>> frame_size_logger;
    std::unique_ptr<logging::min_max_avg_periodic_logger<double>> encode_latency_logger;
    api::NV_ENC_INITIALIZE_PARAMS init_params {};
    api::NV_ENC_CONFIG encoder_config {};
    bool hdr_metadata_present = false;
    platf::hdr_metadata_t hdr_metadata {};

  private:
    // Capability value after API selection; 0 (with a warning) on failure.
    int caps(const api::GUID &codec_guid, api::caps_e cap);
    void reset();
    std::string split_label_and_mode(api::NV_ENC_INITIALIZE_PARAMS &params);
    void build_init_params(const video::config_t &config, const api::GUID &codec_guid);
    void build_encode_config(const video::config_t &config, const nvenc_colorspace_t &colorspace, const api::GUID &codec_guid, const std::optional<api::NV_ENC_PRESET_CONFIG> &preset, api::NV_ENC_CONFIG &out, int &engines, bool &custom_vbv);

    api::MASTERING_DISPLAY_INFO mastering_display_ {};
    api::CONTENT_LIGHT_LEVEL content_light_level_ {};
  };

}  // namespace nvenc
