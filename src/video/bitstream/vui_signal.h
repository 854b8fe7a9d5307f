// The head that H.264 and HEVC VUIs share with the same syntax: sample
// aspect ratio, overscan, video signal type with its colour description and
// chroma sample location.
#pragma once

#include <cstdint>

namespace video::bitstream {

  class bit_reader_t;
  class bit_writer_t;

  struct vui_signal_t {
    bool aspect_ratio_info_present_flag = false;
    std::uint32_t aspect_ratio_idc = 0;
    std::uint32_t sar_width = 0;
    std::uint32_t sar_height = 0;
    bool overscan_info_present_flag = false;
    bool overscan_appropriate_flag = false;
    bool video_signal_type_present_flag = false;
    std::uint32_t video_format = 5;
    bool video_full_range_flag = false;
    bool colour_description_present_flag = false;
    std::uint32_t colour_primaries = 2;
    std::uint32_t transfer_characteristics = 2;
    std::uint32_t matrix_coefficients = 2;
    bool chroma_loc_info_present_flag = false;
    std::uint32_t chroma_sample_loc_type_top_field = 0;
    std::uint32_t chroma_sample_loc_type_bottom_field = 0;
  };

  // Errors show in the reader's error flag.
  void read_vui_signal(bit_reader_t &r, vui_signal_t &v);
  void write_vui_signal(bit_writer_t &w, const vui_signal_t &v);

}  // namespace video::bitstream
