// Structure version words per negotiated API version.
#include "video/nvenc/nvenc_api.h"

namespace nvenc::api {

  namespace {
    enum class era_e {
      v11_0,
      v12_0,
      v12_1,
      v12_2_up,  // 12.2 and 13.0
    };

    era_e era(std::uint32_t api) {
      const auto major = api & 0xFF;
      const auto minor = api >> 24;
      if (major <= 11) {
        return era_e::v11_0;
      }
      if (major == 12 && minor == 0) {
        return era_e::v12_0;
      }
      if (major == 12 && minor == 1) {
        return era_e::v12_1;
      }
      return era_e::v12_2_up;
    }
  }  // namespace

  std::uint32_t struct_version(struct_e s, std::uint32_t api) {
    const auto e = era(api);
    switch (s) {
      case struct_e::function_list:
        return api | 0x70020000;
      case struct_e::open_session:
      case struct_e::caps_param:
      case struct_e::create_bitstream_buffer:
        return api | 0x70010000;
      case struct_e::initialize_params:
        return e == era_e::v12_1 ? 0xF106000C : e == era_e::v12_2_up ? (api | 0xF0070000) : (api | 0xF0050000);
      case struct_e::preset_config:
        return e == era_e::v12_2_up ? (api | 0xF0050000) : (api | 0xF0040000);
      case struct_e::config:
        return e == era_e::v11_0 ? 0xF007000B : e == era_e::v12_2_up ? (api | 0xF0090000) : (api | 0xF0080000);
      case struct_e::register_resource:
        return e == era_e::v11_0 ? 0x7003000B : e == era_e::v12_2_up ? (api | 0x70050000) : (api | 0x70040000);
      case struct_e::map_input_resource:
        return api | 0x70040000;
      case struct_e::pic_params:
        return e == era_e::v11_0 ? 0xF004000B : e == era_e::v12_2_up ? (api | 0xF0070000) : (api | 0xF0060000);
      case struct_e::lock_bitstream:
        switch (e) {
          case era_e::v11_0:
            return 0x7001000B;
          case era_e::v12_0:
            return 0x7002000C;
          case era_e::v12_1:
            return 0xF101000C;
          case era_e::v12_2_up:
            return api | 0xF0020000;
        }
        break;
      case struct_e::reconfigure_params:
        return e == era_e::v12_2_up ? (api | 0xF0020000) : (api | 0xF0010000);
    }
    return 0;
  }

  std::string version_text(std::uint32_t api) {
    return std::to_string(api & 0xFF) + '.' + std::to_string(api >> 24);
  }

}  // namespace nvenc::api
