// The VAAPI encoder's codec options: the VAAPI profile of a codec profile,
// the encode entry point, the slice limit and the rate control, decided from
// what the VA display reports; and the start-up check that a render node
// encodes the profiles the host needs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct AVCodecContext;
struct AVDictionary;

namespace va {

  // VAProfile values.
  constexpr int profile_h264_main = 6;
  constexpr int profile_h264_high = 7;
  constexpr int profile_hevc_main = 17;
  constexpr int profile_hevc_main10 = 18;
  constexpr int profile_hevc_main444 = 26;
  constexpr int profile_hevc_main444_10 = 27;
  constexpr int profile_av1_0 = 32;
  constexpr int profile_av1_1 = 33;

  // VAEntrypoint values.
  constexpr int entrypoint_enc_slice = 6;
  constexpr int entrypoint_enc_picture = 7;
  constexpr int entrypoint_enc_slice_lp = 8;

  // VAConfigAttribType values and rate-control bits.
  constexpr int attrib_rate_control = 5;
  constexpr int attrib_enc_max_slices = 14;
  constexpr unsigned rc_cbr = 0x2;
  constexpr unsigned rc_vbr = 0x4;

  // What the choices ask of a VA display. A failed list query gives libva's
  // error text instead of the list; a failed attribute query gives nothing.
  struct display_queries_t {
    using list_t = std::variant<std::vector<int>, std::string>;

    std::function<list_t()> profiles;
    std::function<list_t(int profile)> entrypoints;
    std::function<std::string()> vendor;
    std::function<std::optional<unsigned>(int profile, int entrypoint, int attribute)> attribute;
  };

  // The VAAPI profile of the context's codec, profile and software format;
  // nullopt after "Unknown encoder profile: <profile>".
  std::optional<int> profile_for(const AVCodecContext &ctx);

  // The settings the rate control reads: vaapi_strict_rc_buffer and qp.
  struct rate_settings_t {
    bool strict_rc_buffer = false;
    int qp = 28;
  };

  // Sets the options (and the slice count and rate-control buffer) of the
  // context for the display; nothing when the display cannot encode the
  // profile.
  void prepare_codec_options(const display_queries_t &display, AVCodecContext &ctx, AVDictionary **options, const rate_settings_t &settings);

  // Whether the profile has a slice (or low-power slice) encode entry point.
  bool query_encode_entrypoint(const display_queries_t &display, int profile);

  // H.264 Main always; HEVC Main with an HEVC mode above 1; HEVC Main10 above 2.
  std::vector<int> required_profiles(int hevc_mode);

  // Every required profile has an encode entry point.
  bool supports_profiles(const display_queries_t &display, int hevc_mode);

}  // namespace va
