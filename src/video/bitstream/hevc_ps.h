// HEVC video and sequence parameter sets: read far enough to know where each
// part lies, then rewritten by copying the kept bits and writing a new VUI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video/bitstream/vui_signal.h"

namespace video::bitstream {

  struct hevc_vps_t {
    std::vector<std::uint8_t> rbsp;  // NAL header included, emulation prevention removed
    std::uint32_t max_sub_layers_minus1 = 0;
    bool timing_info_present_flag = false;
    std::uint32_t num_units_in_tick = 0;
    std::uint32_t time_scale = 0;
    bool poc_proportional_to_timing_flag = false;
    std::uint32_t num_ticks_poc_diff_one_minus1 = 0;
  };

  struct hevc_vui_t: vui_signal_t {
    bool neutral_chroma_indication_flag = false;
    bool field_seq_flag = false;
    bool frame_field_info_present_flag = false;
    bool default_display_window_flag = false;
    std::uint32_t def_disp_win_offsets[4] {};
    bool vui_timing_info_present_flag = false;
    std::uint32_t vui_num_units_in_tick = 0;
    std::uint32_t vui_time_scale = 0;
    bool vui_poc_proportional_to_timing_flag = false;
    std::uint32_t vui_num_ticks_poc_diff_one_minus1 = 0;
    bool vui_hrd_parameters_present_flag = false;
    bool bitstream_restriction_flag = false;
    bool tiles_fixed_structure_flag = false;
    bool motion_vectors_over_pic_boundaries_flag = false;
    bool restricted_ref_pic_lists_flag = false;
    std::uint32_t min_spatial_segmentation_idc = 0;
    std::uint32_t max_bytes_per_pic_denom = 0;
    std::uint32_t max_bits_per_min_cu_denom = 0;
    std::uint32_t log2_max_mv_length_horizontal = 0;
    std::uint32_t log2_max_mv_length_vertical = 0;
  };

  struct hevc_sps_t {
    std::vector<std::uint8_t> rbsp;  // NAL header included, emulation prevention removed
    std::uint32_t max_sub_layers_minus1 = 0;
    std::uint32_t general_profile_idc = 0;
    bool general_profile_compatibility_flag_4 = false;
    std::uint32_t pic_width_in_luma_samples = 0;
    std::uint32_t pic_height_in_luma_samples = 0;
    bool vui_parameters_present_flag = false;
    hevc_vui_t vui;
    std::size_t vui_flag_position = 0;  // bit of vui_parameters_present_flag
    std::size_t tail_position = 0;  // first bit after the VUI (the extension flags)
    std::size_t stop_position = 0;  // the RBSP stop bit
  };

  std::optional<hevc_vps_t> read_hevc_vps(std::span<const std::uint8_t> nal);
  std::optional<hevc_sps_t> read_hevc_sps(std::span<const std::uint8_t> nal);

  // The VPS payload with general_profile_compatibility_flag[4] set.
  std::vector<std::uint8_t> write_hevc_vps(const hevc_vps_t &vps);

  // The SPS payload with general_profile_compatibility_flag[4] set and `vui`
  // in place of the original VUI; every other bit as read.
  std::vector<std::uint8_t> write_hevc_sps(const hevc_sps_t &sps, const hevc_vui_t &vui);

}  // namespace video::bitstream
