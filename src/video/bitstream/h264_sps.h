// H.264 sequence parameter set: every field read, the VUI replaced, written
// back bit-exact for the fields kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video/bitstream/vui_signal.h"

namespace video::bitstream {

  struct h264_hrd_t {
    std::uint32_t cpb_cnt_minus1 = 0;
    std::uint32_t bit_rate_scale = 0;
    std::uint32_t cpb_size_scale = 0;
    std::vector<std::uint32_t> bit_rate_value_minus1;
    std::vector<std::uint32_t> cpb_size_value_minus1;
    std::vector<std::uint8_t> cbr_flag;
    std::uint32_t initial_cpb_removal_delay_length_minus1 = 23;
    std::uint32_t cpb_removal_delay_length_minus1 = 23;
    std::uint32_t dpb_output_delay_length_minus1 = 23;
    std::uint32_t time_offset_length = 24;
  };

  struct h264_vui_t: vui_signal_t {
    bool timing_info_present_flag = false;
    std::uint32_t num_units_in_tick = 0;
    std::uint32_t time_scale = 0;
    bool fixed_frame_rate_flag = false;
    bool nal_hrd_parameters_present_flag = false;
    h264_hrd_t nal_hrd;
    bool vcl_hrd_parameters_present_flag = false;
    h264_hrd_t vcl_hrd;
    bool low_delay_hrd_flag = false;
    bool pic_struct_present_flag = false;
    bool bitstream_restriction_flag = false;
    bool motion_vectors_over_pic_boundaries_flag = false;
    std::uint32_t max_bytes_per_pic_denom = 0;
    std::uint32_t max_bits_per_mb_denom = 0;
    std::uint32_t log2_max_mv_length_horizontal = 0;
    std::uint32_t log2_max_mv_length_vertical = 0;
    std::uint32_t max_num_reorder_frames = 0;
    std::uint32_t max_dec_frame_buffering = 0;
  };

  struct h264_sps_t {
    std::uint8_t nal_header = 0x67;
    std::uint32_t profile_idc = 0;
    std::uint32_t constraint_flags = 0;  // constraint_set0..5 and the two reserved bits
    std::uint32_t level_idc = 0;
    std::uint32_t seq_parameter_set_id = 0;
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    std::uint32_t bit_depth_luma_minus8 = 0;
    std::uint32_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass_flag = false;
    bool seq_scaling_matrix_present_flag = false;
    // Per list: present flag and the delta_scale values as coded.
    std::vector<std::uint8_t> scaling_list_present;
    std::vector<std::vector<std::int32_t>> scaling_list_deltas;
    std::uint32_t log2_max_frame_num_minus4 = 0;
    std::uint32_t pic_order_cnt_type = 0;
    std::uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    bool delta_pic_order_always_zero_flag = false;
    std::int32_t offset_for_non_ref_pic = 0;
    std::int32_t offset_for_top_to_bottom_field = 0;
    std::vector<std::int32_t> offset_for_ref_frame;
    std::uint32_t max_num_ref_frames = 0;
    bool gaps_in_frame_num_value_allowed_flag = false;
    std::uint32_t pic_width_in_mbs_minus1 = 0;
    std::uint32_t pic_height_in_map_units_minus1 = 0;
    bool frame_mbs_only_flag = true;
    bool mb_adaptive_frame_field_flag = false;
    bool direct_8x8_inference_flag = false;
    bool frame_cropping_flag = false;
    std::uint32_t frame_crop_left_offset = 0;
    std::uint32_t frame_crop_right_offset = 0;
    std::uint32_t frame_crop_top_offset = 0;
    std::uint32_t frame_crop_bottom_offset = 0;
    bool vui_parameters_present_flag = false;
    h264_vui_t vui;
  };

  // `nal` is one unit without start code, emulation prevention still in.
  std::optional<h264_sps_t> read_h264_sps(std::span<const std::uint8_t> nal);

  // The unit's payload (header included, no emulation prevention).
  std::vector<std::uint8_t> write_h264_sps(const h264_sps_t &sps);

}  // namespace video::bitstream
