// H.264 SPS reader and writer.
#include "video/bitstream/h264_sps.h"

#include "video/bitstream/bit_io.h"

namespace video::bitstream {

  namespace {
    bool high_profile(std::uint32_t p) {
      switch (p) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
          return true;
        default:
          return false;
      }
    }

    bool read_hrd(bit_reader_t &r, h264_hrd_t &h) {
      h.cpb_cnt_minus1 = r.ue();
      if (h.cpb_cnt_minus1 > 31) {
        return false;
      }
      h.bit_rate_scale = r.u(4);
      h.cpb_size_scale = r.u(4);
      for (std::uint32_t i = 0; i <= h.cpb_cnt_minus1; ++i) {
        h.bit_rate_value_minus1.push_back(r.ue());
        h.cpb_size_value_minus1.push_back(r.ue());
        h.cbr_flag.push_back(r.u(1));
      }
      h.initial_cpb_removal_delay_length_minus1 = r.u(5);
      h.cpb_removal_delay_length_minus1 = r.u(5);
      h.dpb_output_delay_length_minus1 = r.u(5);
      h.time_offset_length = r.u(5);
      return !r.error();
    }

    void write_hrd(bit_writer_t &w, const h264_hrd_t &h) {
      w.ue(h.cpb_cnt_minus1);
      w.u(4, h.bit_rate_scale);
      w.u(4, h.cpb_size_scale);
      for (std::size_t i = 0; i < h.bit_rate_value_minus1.size(); ++i) {
        w.ue(h.bit_rate_value_minus1[i]);
        w.ue(h.cpb_size_value_minus1[i]);
        w.u(1, h.cbr_flag[i]);
      }
      w.u(5, h.initial_cpb_removal_delay_length_minus1);
      w.u(5, h.cpb_removal_delay_length_minus1);
      w.u(5, h.dpb_output_delay_length_minus1);
      w.u(5, h.time_offset_length);
    }

    bool read_vui(bit_reader_t &r, h264_vui_t &v) {
      read_vui_signal(r, v);
      v.timing_info_present_flag = r.flag();
      if (v.timing_info_present_flag) {
        v.num_units_in_tick = r.u(32);
        v.time_scale = r.u(32);
        v.fixed_frame_rate_flag = r.flag();
      }
      v.nal_hrd_parameters_present_flag = r.flag();
      if (v.nal_hrd_parameters_present_flag && !read_hrd(r, v.nal_hrd)) {
        return false;
      }
      v.vcl_hrd_parameters_present_flag = r.flag();
      if (v.vcl_hrd_parameters_present_flag && !read_hrd(r, v.vcl_hrd)) {
        return false;
      }
      if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag) {
        v.low_delay_hrd_flag = r.flag();
      }
      v.pic_struct_present_flag = r.flag();
      v.bitstream_restriction_flag = r.flag();
      if (v.bitstream_restriction_flag) {
        v.motion_vectors_over_pic_boundaries_flag = r.flag();
        v.max_bytes_per_pic_denom = r.ue();
        v.max_bits_per_mb_denom = r.ue();
        v.log2_max_mv_length_horizontal = r.ue();
        v.log2_max_mv_length_vertical = r.ue();
        v.max_num_reorder_frames = r.ue();
        v.max_dec_frame_buffering = r.ue();
      }
      return !r.error();
    }

    void write_vui(bit_writer_t &w, const h264_vui_t &v) {
      write_vui_signal(w, v);
      w.flag(v.timing_info_present_flag);
      if (v.timing_info_present_flag) {
        w.u(32, v.num_units_in_tick);
        w.u(32, v.time_scale);
        w.flag(v.fixed_frame_rate_flag);
      }
      w.flag(v.nal_hrd_parameters_present_flag);
      if (v.nal_hrd_parameters_present_flag) {
        write_hrd(w, v.nal_hrd);
      }
      w.flag(v.vcl_hrd_parameters_present_flag);
      if (v.vcl_hrd_parameters_present_flag) {
        write_hrd(w, v.vcl_hrd);
      }
      if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag) {
        w.flag(v.low_delay_hrd_flag);
      }
      w.flag(v.pic_struct_present_flag);
      w.flag(v.bitstream_restriction_flag);
      if (v.bitstream_restriction_flag) {
        w.flag(v.motion_vectors_over_pic_boundaries_flag);
        w.ue(v.max_bytes_per_pic_denom);
        w.ue(v.max_bits_per_mb_denom);
        w.ue(v.log2_max_mv_length_horizontal);
        w.ue(v.log2_max_mv_length_vertical);
        w.ue(v.max_num_reorder_frames);
        w.ue(v.max_dec_frame_buffering);
      }
    }
  }  // namespace

  std::optional<h264_sps_t> read_h264_sps(std::span<const std::uint8_t> nal) {
    const auto rbsp = unescape(nal);
    bit_reader_t r {rbsp};
    h264_sps_t s;
    s.nal_header = static_cast<std::uint8_t>(r.u(8));
    if ((s.nal_header & 0x1F) != 7) {
      return std::nullopt;
    }
    s.profile_idc = r.u(8);
    s.constraint_flags = r.u(8);
    s.level_idc = r.u(8);
    s.seq_parameter_set_id = r.ue();
    if (s.seq_parameter_set_id > 31) {
      return std::nullopt;
    }
    if (high_profile(s.profile_idc)) {
      s.chroma_format_idc = r.ue();
      if (s.chroma_format_idc > 3) {
        return std::nullopt;
      }
      if (s.chroma_format_idc == 3) {
        s.separate_colour_plane_flag = r.flag();
      }
      s.bit_depth_luma_minus8 = r.ue();
      s.bit_depth_chroma_minus8 = r.ue();
      s.qpprime_y_zero_transform_bypass_flag = r.flag();
      s.seq_scaling_matrix_present_flag = r.flag();
      if (s.seq_scaling_matrix_present_flag) {
        const int lists = s.chroma_format_idc != 3 ? 8 : 12;
        for (int i = 0; i < lists && !r.error(); ++i) {
          const bool present = r.flag();
          s.scaling_list_present.push_back(present);
          std::vector<std::int32_t> deltas;
          if (present) {
            const int size = i < 6 ? 16 : 64;
            int last = 8;
            int next = 8;
            for (int j = 0; j < size && next != 0; ++j) {
              const auto delta = r.se();
              if (delta < -128 || delta > 127) {
                return std::nullopt;
              }
              deltas.push_back(delta);
              next = (last + delta + 256) % 256;
              last = next == 0 ? last : next;
            }
          }
          s.scaling_list_deltas.push_back(std::move(deltas));
        }
      }
    }
    s.log2_max_frame_num_minus4 = r.ue();
    s.pic_order_cnt_type = r.ue();
    if (s.pic_order_cnt_type == 0) {
      s.log2_max_pic_order_cnt_lsb_minus4 = r.ue();
    } else if (s.pic_order_cnt_type == 1) {
      s.delta_pic_order_always_zero_flag = r.flag();
      s.offset_for_non_ref_pic = r.se();
      s.offset_for_top_to_bottom_field = r.se();
      const auto cycle = r.ue();
      if (cycle > 255) {
        return std::nullopt;
      }
      for (std::uint32_t i = 0; i < cycle && !r.error(); ++i) {
        s.offset_for_ref_frame.push_back(r.se());
      }
    } else if (s.pic_order_cnt_type != 2) {
      return std::nullopt;
    }
    s.max_num_ref_frames = r.ue();
    s.gaps_in_frame_num_value_allowed_flag = r.flag();
    s.pic_width_in_mbs_minus1 = r.ue();
    s.pic_height_in_map_units_minus1 = r.ue();
    s.frame_mbs_only_flag = r.flag();
    if (!s.frame_mbs_only_flag) {
      s.mb_adaptive_frame_field_flag = r.flag();
    }
    s.direct_8x8_inference_flag = r.flag();
    s.frame_cropping_flag = r.flag();
    if (s.frame_cropping_flag) {
      s.frame_crop_left_offset = r.ue();
      s.frame_crop_right_offset = r.ue();
      s.frame_crop_top_offset = r.ue();
      s.frame_crop_bottom_offset = r.ue();
    }
    s.vui_parameters_present_flag = r.flag();
    if (s.vui_parameters_present_flag && !read_vui(r, s.vui)) {
      return std::nullopt;
    }
    if (r.error()) {
      return std::nullopt;
    }
    return s;
  }

  std::vector<std::uint8_t> write_h264_sps(const h264_sps_t &s) {
    bit_writer_t w;
    w.u(8, s.nal_header);
    w.u(8, s.profile_idc);
    w.u(8, s.constraint_flags);
    w.u(8, s.level_idc);
    w.ue(s.seq_parameter_set_id);
    if (high_profile(s.profile_idc)) {
      w.ue(s.chroma_format_idc);
      if (s.chroma_format_idc == 3) {
        w.flag(s.separate_colour_plane_flag);
      }
      w.ue(s.bit_depth_luma_minus8);
      w.ue(s.bit_depth_chroma_minus8);
      w.flag(s.qpprime_y_zero_transform_bypass_flag);
      w.flag(s.seq_scaling_matrix_present_flag);
      if (s.seq_scaling_matrix_present_flag) {
        for (std::size_t i = 0; i < s.scaling_list_present.size(); ++i) {
          w.flag(s.scaling_list_present[i]);
          for (const auto delta : s.scaling_list_deltas[i]) {
            w.se(delta);
          }
        }
      }
    }
    w.ue(s.log2_max_frame_num_minus4);
    w.ue(s.pic_order_cnt_type);
    if (s.pic_order_cnt_type == 0) {
      w.ue(s.log2_max_pic_order_cnt_lsb_minus4);
    } else if (s.pic_order_cnt_type == 1) {
      w.flag(s.delta_pic_order_always_zero_flag);
      w.se(s.offset_for_non_ref_pic);
      w.se(s.offset_for_top_to_bottom_field);
      w.ue(static_cast<std::uint32_t>(s.offset_for_ref_frame.size()));
      for (const auto o : s.offset_for_ref_frame) {
        w.se(o);
      }
    }
    w.ue(s.max_num_ref_frames);
    w.flag(s.gaps_in_frame_num_value_allowed_flag);
    w.ue(s.pic_width_in_mbs_minus1);
    w.ue(s.pic_height_in_map_units_minus1);
    w.flag(s.frame_mbs_only_flag);
    if (!s.frame_mbs_only_flag) {
      w.flag(s.mb_adaptive_frame_field_flag);
    }
    w.flag(s.direct_8x8_inference_flag);
    w.flag(s.frame_cropping_flag);
    if (s.frame_cropping_flag) {
      w.ue(s.frame_crop_left_offset);
      w.ue(s.frame_crop_right_offset);
      w.ue(s.frame_crop_top_offset);
      w.ue(s.frame_crop_bottom_offset);
    }
    w.flag(s.vui_parameters_present_flag);
    if (s.vui_parameters_present_flag) {
      write_vui(w, s.vui);
    }
    w.trailing_bits();
    return w.bytes();
  }

}  // namespace video::bitstream
