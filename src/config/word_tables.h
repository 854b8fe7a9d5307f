// Word tables that turn option words into their stored numbers, the hot-key
// form, and the resolution and refresh-rate text forms. Words are compared
// byte for byte (case-sensitive, untrimmed) unless said otherwise.
#pragma once

#include "config/records/overrides.h"
#include "foundation/net.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

  // "lan" -> lan, "wan" -> wan, anything else -> pc.
  origin_scope_e origin_scope_from_string(std::string_view text);

}  // namespace net

namespace config {

  // The words a word option takes, as its reader knows them (for the
  // software encoders' preset and tune, those both libx264 and libx265
  // take); empty for an option without a word list. Also the booleans'
  // words, under the name "bool".
  std::vector<std::string_view> option_words(std::string_view name);

  // Encoder options. An empty optional means "automatic".
  int amd_coder_from_string(std::string_view text);
  std::optional<int> qsv_preset_from_string(std::string_view text);
  std::optional<int> qsv_coder_from_string(std::string_view text);
  int vt_coder_from_string(std::string_view text);
  int vt_software_allowed_from_string(std::string_view text);
  int vt_software_forced_from_string(std::string_view text);
  int vt_realtime_from_string(std::string_view text);
  std::optional<int> parse_tri_state(std::string_view text);  // warns on unknown words
  std::optional<int> parse_amd_av1_latency_mode(std::string_view text);  // warns on unknown words
  int nvenc_twopass_from_string(std::string_view text);  // warns on unknown words
  int nvenc_split_encode_from_string(std::string_view text);  // warns on unknown words

  // An unknown word returns `current` unchanged.
  std::optional<int> amd_usage_from_string(std::string_view text, const std::optional<int> &current);
  std::optional<int> amd_rc_from_string(std::string_view text, const std::optional<int> &current);

  // Display-device and private-display options.
  int dd_configuration_option_from_string(std::string_view text);
  int dd_resolution_option_from_string(std::string_view text);
  int dd_refresh_rate_option_from_string(std::string_view text);
  int dd_hdr_option_from_string(std::string_view text);
  int dd_hdr_request_override_from_string(std::string_view text);
  int dd_display_helper_engine_from_string(std::string_view text);
  int virtual_display_mode_from_string(std::string_view text);
  int virtual_display_layout_from_string(std::string_view text);

  // dd_snapshot_restore_hotkey -> virtual-key code 1..255, 0 for none.
  int parse_hotkey(std::string_view text);

  struct resolution_t {
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const resolution_t &) const = default;
  };

  // rate = numerator / denominator hertz.
  struct refresh_rate_t {
    std::uint32_t numerator;
    std::uint32_t denominator;
    bool operator==(const refresh_rate_t &) const = default;
  };

  // "WIDTHxHEIGHT" (or with U+00D7). True when the text was empty (the
  // output is emptied) or valid (the output is set); false leaves it as is.
  bool parse_resolution(std::string_view text, std::optional<resolution_t> &out);

  // "60" or, with `allow_fraction`, "59.94". Same result rules as above.
  bool parse_refresh_rate(std::string_view text, std::optional<refresh_rate_t> &out, bool allow_fraction);

}  // namespace config
