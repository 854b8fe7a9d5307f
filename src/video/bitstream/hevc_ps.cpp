// HEVC VPS/SPS reader and rewriter.
#include "video/bitstream/hevc_ps.h"

#include <algorithm>

#include "video/bitstream/bit_io.h"

namespace video::bitstream {

  namespace {
    // Bit of general_profile_compatibility_flag[4] after the 16-bit NAL header
    // and, for the VPS, the 32 bits before its profile_tier_level.
    constexpr std::size_t vps_compat4_bit = 16 + 32 + 8 + 4;
    constexpr std::size_t sps_compat4_bit = 16 + 8 + 8 + 4;

    void skip_profile_tier_level(bit_reader_t &r, std::uint32_t max_sub_layers_minus1) {
      r.skip(2 + 1 + 5 + 32 + 4 + 43 + 1 + 8);
      std::vector<std::uint8_t> profile_present(max_sub_layers_minus1);
      std::vector<std::uint8_t> level_present(max_sub_layers_minus1);
      for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = r.u(1);
        level_present[i] = r.u(1);
      }
      if (max_sub_layers_minus1 > 0) {
        for (std::uint32_t i = max_sub_layers_minus1; i < 8; ++i) {
          r.skip(2);
        }
      }
      for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) {
          r.skip(88);
        }
        if (level_present[i]) {
          r.skip(8);
        }
      }
    }

    bool skip_sub_layer_hrd(bit_reader_t &r, std::uint32_t cpb_cnt_minus1, bool sub_pic) {
      for (std::uint32_t i = 0; i <= cpb_cnt_minus1 && !r.error(); ++i) {
        r.ue();
        r.ue();
        if (sub_pic) {
          r.ue();
          r.ue();
        }
        r.skip(1);
      }
      return !r.error();
    }

    bool skip_hrd(bit_reader_t &r, bool common_inf, std::uint32_t max_sub_layers_minus1) {
      bool nal = false;
      bool vcl = false;
      bool sub_pic = false;
      if (common_inf) {
        nal = r.flag();
        vcl = r.flag();
        if (nal || vcl) {
          sub_pic = r.flag();
          if (sub_pic) {
            r.skip(8 + 5 + 1 + 5);
          }
          r.skip(4 + 4);
          if (sub_pic) {
            r.skip(4);
          }
          r.skip(5 + 5 + 5);
        }
      }
      for (std::uint32_t i = 0; i <= max_sub_layers_minus1 && !r.error(); ++i) {
        const bool fixed_general = r.flag();
        bool fixed_within_cvs = true;
        if (!fixed_general) {
          fixed_within_cvs = r.flag();
        }
        bool low_delay = false;
        if (fixed_within_cvs) {
          r.ue();
        } else {
          low_delay = r.flag();
        }
        std::uint32_t cpb_cnt_minus1 = 0;
        if (!low_delay) {
          cpb_cnt_minus1 = r.ue();
          if (cpb_cnt_minus1 > 31) {
            return false;
          }
        }
        if (nal && !skip_sub_layer_hrd(r, cpb_cnt_minus1, sub_pic)) {
          return false;
        }
        if (vcl && !skip_sub_layer_hrd(r, cpb_cnt_minus1, sub_pic)) {
          return false;
        }
      }
      return !r.error();
    }

    bool skip_scaling_list_data(bit_reader_t &r) {
      for (int size_id = 0; size_id < 4; ++size_id) {
        for (int matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
          if (!r.flag()) {
            r.ue();
          } else {
            const int coef_num = std::min(64, 1 << (4 + (size_id << 1)));
            if (size_id > 1) {
              r.se();
            }
            for (int i = 0; i < coef_num && !r.error(); ++i) {
              r.se();
            }
          }
          if (r.error()) {
            return false;
          }
        }
      }
      return true;
    }

    bool skip_short_term_ref_pic_sets(bit_reader_t &r, std::uint32_t count) {
      std::vector<std::uint32_t> num_delta_pocs(count, 0);
      for (std::uint32_t idx = 0; idx < count; ++idx) {
        bool inter = false;
        if (idx != 0) {
          inter = r.flag();
        }
        if (inter) {
          // In the SPS the reference is always the previous set.
          r.skip(1);
          r.ue();
          const auto ref = idx - 1;
          std::uint32_t n = 0;
          for (std::uint32_t j = 0; j <= num_delta_pocs[ref] && !r.error(); ++j) {
            const bool used = r.flag();
            bool use_delta = true;
            if (!used) {
              use_delta = r.flag();
            }
            if (used || use_delta) {
              ++n;
            }
          }
          num_delta_pocs[idx] = n;
        } else {
          const auto negative = r.ue();
          const auto positive = r.ue();
          if (negative > 16 || positive > 16) {
            return false;
          }
          for (std::uint32_t i = 0; i < negative + positive && !r.error(); ++i) {
            r.ue();
            r.skip(1);
          }
          num_delta_pocs[idx] = negative + positive;
        }
        if (num_delta_pocs[idx] > 32 || r.error()) {
          return false;
        }
      }
      return true;
    }

    bool read_vui(bit_reader_t &r, hevc_vui_t &v, std::uint32_t max_sub_layers_minus1) {
      read_vui_signal(r, v);
      v.neutral_chroma_indication_flag = r.flag();
      v.field_seq_flag = r.flag();
      v.frame_field_info_present_flag = r.flag();
      v.default_display_window_flag = r.flag();
      if (v.default_display_window_flag) {
        for (auto &offset : v.def_disp_win_offsets) {
          offset = r.ue();
        }
      }
      v.vui_timing_info_present_flag = r.flag();
      if (v.vui_timing_info_present_flag) {
        v.vui_num_units_in_tick = r.u(32);
        v.vui_time_scale = r.u(32);
        v.vui_poc_proportional_to_timing_flag = r.flag();
        if (v.vui_poc_proportional_to_timing_flag) {
          v.vui_num_ticks_poc_diff_one_minus1 = r.ue();
        }
        v.vui_hrd_parameters_present_flag = r.flag();
        if (v.vui_hrd_parameters_present_flag && !skip_hrd(r, true, max_sub_layers_minus1)) {
          return false;
        }
      }
      v.bitstream_restriction_flag = r.flag();
      if (v.bitstream_restriction_flag) {
        v.tiles_fixed_structure_flag = r.flag();
        v.motion_vectors_over_pic_boundaries_flag = r.flag();
        v.restricted_ref_pic_lists_flag = r.flag();
        v.min_spatial_segmentation_idc = r.ue();
        v.max_bytes_per_pic_denom = r.ue();
        v.max_bits_per_min_cu_denom = r.ue();
        v.log2_max_mv_length_horizontal = r.ue();
        v.log2_max_mv_length_vertical = r.ue();
      }
      return !r.error();
    }

    // The written VUI never carries HRD parameters.
    void write_vui(bit_writer_t &w, const hevc_vui_t &v) {
      write_vui_signal(w, v);
      w.flag(v.neutral_chroma_indication_flag);
      w.flag(v.field_seq_flag);
      w.flag(v.frame_field_info_present_flag);
      w.flag(v.default_display_window_flag);
      if (v.default_display_window_flag) {
        for (const auto offset : v.def_disp_win_offsets) {
          w.ue(offset);
        }
      }
      w.flag(v.vui_timing_info_present_flag);
      if (v.vui_timing_info_present_flag) {
        w.u(32, v.vui_num_units_in_tick);
        w.u(32, v.vui_time_scale);
        w.flag(v.vui_poc_proportional_to_timing_flag);
        if (v.vui_poc_proportional_to_timing_flag) {
          w.ue(v.vui_num_ticks_poc_diff_one_minus1);
        }
        w.flag(false);  // vui_hrd_parameters_present_flag
      }
      w.flag(v.bitstream_restriction_flag);
      if (v.bitstream_restriction_flag) {
        w.flag(v.tiles_fixed_structure_flag);
        w.flag(v.motion_vectors_over_pic_boundaries_flag);
        w.flag(v.restricted_ref_pic_lists_flag);
        w.ue(v.min_spatial_segmentation_idc);
        w.ue(v.max_bytes_per_pic_denom);
        w.ue(v.max_bits_per_min_cu_denom);
        w.ue(v.log2_max_mv_length_horizontal);
        w.ue(v.log2_max_mv_length_vertical);
      }
    }

    void set_bit(std::vector<std::uint8_t> &bytes, std::size_t bit) {
      bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  }  // namespace

  std::optional<hevc_vps_t> read_hevc_vps(std::span<const std::uint8_t> nal) {
    hevc_vps_t v;
    v.rbsp = unescape(nal);
    bit_reader_t r {v.rbsp};
    const auto header = r.u(16);
    if (((header >> 9) & 0x3F) != 32) {
      return std::nullopt;
    }
    r.skip(4 + 1 + 1 + 6);
    v.max_sub_layers_minus1 = r.u(3);
    if (v.max_sub_layers_minus1 > 6) {
      return std::nullopt;
    }
    r.skip(1 + 16);
    skip_profile_tier_level(r, v.max_sub_layers_minus1);
    const bool ordering_info = r.flag();
    for (std::uint32_t i = ordering_info ? 0 : v.max_sub_layers_minus1; i <= v.max_sub_layers_minus1; ++i) {
      r.ue();
      r.ue();
      r.ue();
    }
    const auto max_layer_id = r.u(6);
    const auto num_layer_sets_minus1 = r.ue();
    if (num_layer_sets_minus1 > 1023) {
      return std::nullopt;
    }
    for (std::uint32_t i = 1; i <= num_layer_sets_minus1 && !r.error(); ++i) {
      r.skip(max_layer_id + 1);
    }
    v.timing_info_present_flag = r.flag();
    if (v.timing_info_present_flag) {
      v.num_units_in_tick = r.u(32);
      v.time_scale = r.u(32);
      v.poc_proportional_to_timing_flag = r.flag();
      if (v.poc_proportional_to_timing_flag) {
        v.num_ticks_poc_diff_one_minus1 = r.ue();
      }
    }
    if (r.error() || v.rbsp.size() * 8 <= vps_compat4_bit) {
      return std::nullopt;
    }
    return v;
  }

  std::optional<hevc_sps_t> read_hevc_sps(std::span<const std::uint8_t> nal) {
    hevc_sps_t s;
    s.rbsp = unescape(nal);
    bit_reader_t r {s.rbsp};
    const auto header = r.u(16);
    if (((header >> 9) & 0x3F) != 33) {
      return std::nullopt;
    }
    r.skip(4);
    s.max_sub_layers_minus1 = r.u(3);
    if (s.max_sub_layers_minus1 > 6) {
      return std::nullopt;
    }
    r.skip(1);
    {
      bit_reader_t ptl = r;
      ptl.skip(3);
      s.general_profile_idc = ptl.u(5);
      ptl.skip(4);
      s.general_profile_compatibility_flag_4 = ptl.flag();
    }
    skip_profile_tier_level(r, s.max_sub_layers_minus1);
    if (r.ue() > 15) {  // sps_seq_parameter_set_id
      return std::nullopt;
    }
    const auto chroma_format_idc = r.ue();
    if (chroma_format_idc > 3) {
      return std::nullopt;
    }
    if (chroma_format_idc == 3) {
      r.skip(1);
    }
    s.pic_width_in_luma_samples = r.ue();
    s.pic_height_in_luma_samples = r.ue();
    if (r.flag()) {  // conformance_window_flag
      r.ue();
      r.ue();
      r.ue();
      r.ue();
    }
    r.ue();  // bit_depth_luma_minus8
    r.ue();  // bit_depth_chroma_minus8
    const auto log2_max_poc_lsb = r.ue() + 4;
    if (log2_max_poc_lsb > 16) {
      return std::nullopt;
    }
    const bool ordering_info = r.flag();
    for (std::uint32_t i = ordering_info ? 0 : s.max_sub_layers_minus1; i <= s.max_sub_layers_minus1; ++i) {
      r.ue();
      r.ue();
      r.ue();
    }
    for (int i = 0; i < 6; ++i) {  // block sizes and transform depths
      r.ue();
    }
    if (r.flag() && r.flag() && !skip_scaling_list_data(r)) {  // scaling_list_enabled, data present
      return std::nullopt;
    }
    r.skip(2);  // amp, sample_adaptive_offset
    if (r.flag()) {  // pcm_enabled_flag
      r.skip(8);
      r.ue();
      r.ue();
      r.skip(1);
    }
    const auto num_short_term_ref_pic_sets = r.ue();
    if (num_short_term_ref_pic_sets > 64 || !skip_short_term_ref_pic_sets(r, num_short_term_ref_pic_sets)) {
      return std::nullopt;
    }
    if (r.flag()) {  // long_term_ref_pics_present_flag
      const auto count = r.ue();
      if (count > 32) {
        return std::nullopt;
      }
      for (std::uint32_t i = 0; i < count && !r.error(); ++i) {
        r.skip(log2_max_poc_lsb + 1);
      }
    }
    r.skip(2);  // temporal MVP, strong intra smoothing
    s.vui_flag_position = r.position();
    s.vui_parameters_present_flag = r.flag();
    if (s.vui_parameters_present_flag && !read_vui(r, s.vui, s.max_sub_layers_minus1)) {
      return std::nullopt;
    }
    s.tail_position = r.position();
    s.stop_position = stop_bit_position(s.rbsp);
    if (r.error() || s.stop_position < s.tail_position) {
      return std::nullopt;
    }
    return s;
  }

  std::vector<std::uint8_t> write_hevc_vps(const hevc_vps_t &vps) {
    auto out = vps.rbsp;
    set_bit(out, vps_compat4_bit);
    return out;
  }

  std::vector<std::uint8_t> write_hevc_sps(const hevc_sps_t &sps, const hevc_vui_t &vui) {
    auto prefix = sps.rbsp;
    set_bit(prefix, sps_compat4_bit);
    bit_writer_t w;
    w.copy_bits(prefix, 0, sps.vui_flag_position);
    w.flag(true);
    write_vui(w, vui);
    w.copy_bits(sps.rbsp, sps.tail_position, sps.stop_position);
    w.trailing_bits();
    return w.bytes();
  }

}  // namespace video::bitstream
