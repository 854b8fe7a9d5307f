// The VUI head shared by H.264 and HEVC.
#include "video/bitstream/vui_signal.h"

#include "video/bitstream/bit_io.h"

namespace video::bitstream {

  void read_vui_signal(bit_reader_t &r, vui_signal_t &v) {
    v.aspect_ratio_info_present_flag = r.flag();
    if (v.aspect_ratio_info_present_flag) {
      v.aspect_ratio_idc = r.u(8);
      if (v.aspect_ratio_idc == 255) {
        v.sar_width = r.u(16);
        v.sar_height = r.u(16);
      }
    }
    v.overscan_info_present_flag = r.flag();
    if (v.overscan_info_present_flag) {
      v.overscan_appropriate_flag = r.flag();
    }
    v.video_signal_type_present_flag = r.flag();
    if (v.video_signal_type_present_flag) {
      v.video_format = r.u(3);
      v.video_full_range_flag = r.flag();
      v.colour_description_present_flag = r.flag();
      if (v.colour_description_present_flag) {
        v.colour_primaries = r.u(8);
        v.transfer_characteristics = r.u(8);
        v.matrix_coefficients = r.u(8);
      }
    }
    v.chroma_loc_info_present_flag = r.flag();
    if (v.chroma_loc_info_present_flag) {
      v.chroma_sample_loc_type_top_field = r.ue();
      v.chroma_sample_loc_type_bottom_field = r.ue();
    }
  }

  void write_vui_signal(bit_writer_t &w, const vui_signal_t &v) {
    w.flag(v.aspect_ratio_info_present_flag);
    if (v.aspect_ratio_info_present_flag) {
      w.u(8, v.aspect_ratio_idc);
      if (v.aspect_ratio_idc == 255) {
        w.u(16, v.sar_width);
        w.u(16, v.sar_height);
      }
    }
    w.flag(v.overscan_info_present_flag);
    if (v.overscan_info_present_flag) {
      w.flag(v.overscan_appropriate_flag);
    }
    w.flag(v.video_signal_type_present_flag);
    if (v.video_signal_type_present_flag) {
      w.u(3, v.video_format);
      w.flag(v.video_full_range_flag);
      w.flag(v.colour_description_present_flag);
      if (v.colour_description_present_flag) {
        w.u(8, v.colour_primaries);
        w.u(8, v.transfer_characteristics);
        w.u(8, v.matrix_coefficients);
      }
    }
    w.flag(v.chroma_loc_info_present_flag);
    if (v.chroma_loc_info_present_flag) {
      w.ue(v.chroma_sample_loc_type_top_field);
      w.ue(v.chroma_sample_loc_type_bottom_field);
    }
  }

}  // namespace video::bitstream
