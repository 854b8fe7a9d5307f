// Option word tables, the hot-key form, and resolution / refresh-rate forms.
#include "config/word_tables.h"

#include "config/option_parsers.h"
#include "foundation/logging.h"
#include "foundation/utility.h"

#include <cctype>
#include <charconv>
#include <initializer_list>
#include <regex>

namespace {

  // The C library's space class.
  std::string_view trim_c_space(std::string_view text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) {
      text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
      text.remove_suffix(1);
    }
    return text;
  }

  // Unsigned decimal digits only, below 2^32.
  std::optional<std::uint32_t> to_u32(std::string_view digits) {
    if (digits.empty()) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (ec != std::errc {} || ptr != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  }

  // A key code 1..255, else 0.
  int key_or_none(std::optional<std::int64_t> value) {
    return value && *value >= 1 && *value <= 255 ? static_cast<int>(*value) : 0;
  }

  std::optional<std::int64_t> digits_value(std::string_view text) {
    if (text.empty() || text.size() > 9) {
      return std::nullopt;
    }
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return std::nullopt;
      }
    }
    return std::stoll(std::string {text});
  }

}  // namespace

namespace net {

  origin_scope_e origin_scope_from_string(std::string_view text) {
    if (text == "lan") {
      return origin_scope_e::lan;
    }
    if (text == "wan") {
      return origin_scope_e::wan;
    }
    return origin_scope_e::pc;
  }

}  // namespace net

namespace config {

  std::vector<std::string_view> option_words(std::string_view name) {
    static constexpr std::string_view bool_words[] {"true", "yes", "enable", "enabled", "on", "1", "false", "no", "disable", "disabled", "off", "0"};
    const auto bools = [](std::initializer_list<std::string_view> more) {
      std::vector<std::string_view> words(std::begin(bool_words), std::end(bool_words));
      words.insert(words.end(), more);
      return words;
    };
    if (name == "bool") {
      return bools({});
    }
    if (name == "amd_vbaq" || name == "amd_smart_access_video" || name == "amd_lowlatency_mode" ||
        name == "amd_high_motion_quality_boost" || name == "amd_av1_screen_content") {
      return bools({"auto"});
    }
    struct entry_t {
      std::string_view name;
      std::vector<std::string_view> words;
    };
    // The presets and tunes that libx264 and libx265 both take: the one
    // software setting is handed to whichever of them the stream uses.
    static const entry_t table[] {
      {"sw_preset", {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow", "placebo"}},
      {"sw_tune", {"animation", "grain", "psnr", "ssim", "fastdecode", "zerolatency"}},
      {"nvenc_twopass", {"disabled", "quarter_res", "full_res"}},
      {"nvenc_split_encode", {"auto", "driver_decides", "enabled", "disabled"}},
      {"amd_av1_latency_mode", {"none", "power_saving", "realtime", "lowest", "auto"}},
      {"amd_quality", {"auto", "balanced", "quality", "speed"}},
      {"amd_rc", {"cqp", "cbr", "vbr_peak", "vbr_latency", "qvbr", "hqvbr", "hqcbr"}},
      {"amd_usage", {"transcoding", "ultralowlatency", "lowlatency", "webcam", "lowlatency_high_quality"}},
      {"qsv_preset", {"veryslow", "slower", "slow", "medium", "fast", "faster", "veryfast"}},
      {"virtual_display_layout", {"exclusive", "extended", "extended_primary", "extended_isolated", "extended_primary_isolated"}},
      {"dd_configuration_option", {"disabled", "verify_only", "ensure_active", "ensure_primary", "ensure_only_display"}},
      {"dd_resolution_option", {"disabled", "auto", "manual"}},
      {"dd_refresh_rate_option", {"disabled", "auto", "manual", "prefer_highest"}},
      {"dd_hdr_option", {"disabled", "auto"}},
      {"mangohud_preset", {"custom", "1", "2", "3", "4"}},
      {"mangohud_limiter_method", {"early", "late"}},
      {"min_log_level", {"verbose", "debug", "info", "warning", "error", "fatal", "none", "0", "1", "2", "3", "4", "5", "6"}},
    };
    for (const auto &entry : table) {
      if (entry.name == name) {
        return entry.words;
      }
    }
    return {};
  }

  int amd_coder_from_string(std::string_view text) {
    if (text == "cabac" || text == "ac") {
      return 1;
    }
    if (text == "cavlc" || text == "vlc") {
      return 2;
    }
    return 0;
  }

  std::optional<int> qsv_preset_from_string(std::string_view text) {
    if (text == "veryslow") return 1;
    if (text == "slower") return 2;
    if (text == "slow") return 3;
    if (text == "medium") return 4;
    if (text == "fast") return 5;
    if (text == "faster") return 6;
    if (text == "veryfast") return 7;
    return std::nullopt;
  }

  std::optional<int> qsv_coder_from_string(std::string_view text) {
    if (text == "auto" || text == "cabac" || text == "ac") {
      return 0;
    }
    if (text == "cavlc" || text == "vlc") {
      return 1;
    }
    return std::nullopt;
  }

  int vt_coder_from_string(std::string_view text) {
    if (text == "auto") return 0;
    if (text == "cabac" || text == "ac") return 1;
    if (text == "cavlc" || text == "vlc") return 2;
    return -1;
  }

  int vt_software_allowed_from_string(std::string_view text) {
    return text == "allowed" || text == "forced" ? 1 : 0;
  }

  int vt_software_forced_from_string(std::string_view text) {
    return text == "forced" ? 1 : 0;
  }

  int vt_realtime_from_string(std::string_view text) {
    return text == "disabled" || text == "off" || text == "0" ? 0 : 1;
  }

  std::optional<int> parse_tri_state(std::string_view text) {
    if (text == "true" || text == "yes" || text == "enable" || text == "enabled" || text == "on" || text == "1") {
      return 1;
    }
    if (text == "false" || text == "no" || text == "disable" || text == "disabled" || text == "off" || text == "0") {
      return 0;
    }
    if (text != "auto") {
      QM_LOG(warning) << "Unknown tri-state value [" << text << "], falling back to auto";
    }
    return std::nullopt;
  }

  std::optional<int> parse_amd_av1_latency_mode(std::string_view text) {
    if (text == "none") return 0;
    if (text == "power_saving") return 1;
    if (text == "realtime") return 2;
    if (text == "lowest") return 3;
    if (text != "auto") {
      QM_LOG(warning) << "Unknown amd_av1_latency_mode value [" << text << "], falling back to auto";
    }
    return std::nullopt;
  }

  int nvenc_twopass_from_string(std::string_view text) {
    if (text == "disabled") return 0;
    if (text == "quarter_res") return 1;
    if (text == "full_res") return 2;
    QM_LOG(warning) << "config: unknown nvenc_twopass value: " << text;
    return 1;
  }

  int nvenc_split_encode_from_string(std::string_view text) {
    if (text == "auto" || text == "driver_decides") return 0;
    if (text == "enabled") return 1;
    if (text == "disabled") return 2;
    QM_LOG(warning) << "config: unknown " << "nvenc_split_encode" << " value: " << text;
    return 0;
  }

  std::optional<int> amd_usage_from_string(std::string_view text, const std::optional<int> &current) {
    if (text == "transcoding") return 0;
    if (text == "ultralowlatency") return 1;
    if (text == "lowlatency") return 2;
    if (text == "webcam") return 3;
    if (text == "lowlatency_high_quality") return 5;
    return current;
  }

  std::optional<int> amd_rc_from_string(std::string_view text, const std::optional<int> &current) {
    if (text == "cqp") return 0;
    if (text == "vbr_latency") return 1;
    if (text == "vbr_peak") return 2;
    if (text == "cbr") return 3;
    if (text == "qvbr") return 4;
    if (text == "hqvbr") return 5;
    if (text == "hqcbr") return 6;
    return current;
  }

  int dd_configuration_option_from_string(std::string_view text) {
    if (text == "verify_only") return 1;
    if (text == "ensure_active") return 2;
    if (text == "ensure_primary") return 3;
    if (text == "ensure_only_display") return 4;
    return 0;
  }

  int dd_resolution_option_from_string(std::string_view text) {
    if (text == "auto") return 1;
    if (text == "manual") return 2;
    return 0;
  }

  int dd_refresh_rate_option_from_string(std::string_view text) {
    if (text == "auto") return 1;
    if (text == "manual") return 2;
    if (text == "prefer_highest") return 3;
    return 0;
  }

  int dd_hdr_option_from_string(std::string_view text) {
    return text == "auto" ? 1 : 0;
  }

  int dd_hdr_request_override_from_string(std::string_view text) {
    if (text == "force_on") return 1;
    if (text == "force_off") return 2;
    return 0;
  }

  int dd_display_helper_engine_from_string(std::string_view text) {
    if (text == "v2") return 1;
    if (text == "legacy") return 2;
    return 0;
  }

  int virtual_display_mode_from_string(std::string_view text) {
    if (text == "disabled") return 0;
    if (text == "shared") return 2;
    return 1;
  }

  int virtual_display_layout_from_string(std::string_view text) {
    if (text == "extended") return 1;
    if (text == "extended_primary") return 2;
    if (text == "extended_isolated") return 3;
    if (text == "extended_primary_isolated") return 4;
    return 0;
  }

  int parse_hotkey(std::string_view raw) {
    std::string text {trim_c_space(raw)};
    if (text.empty()) {
      return 0;
    }
    for (char &c : text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (text == "disabled" || text == "none" || text == "off") {
      return 0;
    }
    if (text.starts_with("vk_")) {
      text.erase(0, 3);
    }

    if (text.size() > 2 && text.starts_with("0x")) {
      // Anything but hexadecimal digits after "0x" is no key.
      for (std::size_t i = 2; i < text.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
          return 0;
        }
      }
      auto value = parse_int(text);
      return key_or_none(value ? std::optional<std::int64_t> {*value} : std::nullopt);
    }

    if (text.size() >= 2 && text.front() == 'f') {
      auto n = digits_value(std::string_view {text}.substr(1));
      if (n && *n >= 1 && *n <= 24) {
        return 0x6F + static_cast<int>(*n);
      }
    }
    if (text.size() == 1) {
      char c = text.front();
      if (c >= 'a' && c <= 'z') {
        return c - 'a' + 'A';
      }
      if (c >= '0' && c <= '9') {
        return c;
      }
    }
    return key_or_none(digits_value(text));
  }

  bool parse_resolution(std::string_view raw, std::optional<resolution_t> &out) {
    // The multiplication sign (U+00D7) is accepted in place of 'x'.
    const std::string trimmed = util::trim_whitespace(raw);
    std::string text;
    text.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
      if (trimmed.compare(i, 2, "\xC3\x97") == 0) {
        text.push_back('x');
        i += 2;
      } else {
        text.push_back(trimmed[i++]);
      }
    }

    static const std::regex pattern {R"(^(\d+)x(\d+)$)", std::regex::ECMAScript};
    std::smatch match;
    if (std::regex_match(text, match, pattern)) {
      auto width = to_u32(std::string_view {text}.substr(match.position(1), match.length(1)));
      auto height = to_u32(std::string_view {text}.substr(match.position(2), match.length(2)));
      if (!width || !height) {
        return false;
      }
      out = resolution_t {*width, *height};
      return true;
    }
    if (text.empty()) {
      out.reset();
      return true;
    }
    return false;
  }

  bool parse_refresh_rate(std::string_view raw, std::optional<refresh_rate_t> &out, bool allow_fraction) {
    std::string text = util::trim_whitespace(raw);

    static const std::regex with_fraction {R"(^(\d+)(?:\.(\d+))?$)", std::regex::ECMAScript};
    static const std::regex whole_only {R"(^(\d+)$)", std::regex::ECMAScript};
    std::smatch match;
    if (!std::regex_match(text, match, allow_fraction ? with_fraction : whole_only)) {
      if (text.empty()) {
        out.reset();
        return true;
      }
      return false;
    }

    std::string whole = match[1].str();
    std::string fraction = match.size() > 2 && match[2].matched ? match[2].str() : std::string {};
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    fraction.erase(fraction.find_last_not_of('0') + 1);

    if (fraction.empty()) {
      auto numerator = to_u32(whole);
      if (!numerator) {
        return false;
      }
      out = refresh_rate_t {*numerator, 1};
      return true;
    }

    // The denominator must fit 32 bits: at most nine fraction digits.
    if (fraction.size() > 9) {
      return false;
    }
    auto numerator = to_u32(whole + fraction);
    if (!numerator) {
      return false;
    }
    std::uint32_t denominator = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) {
      denominator *= 10;
    }
    out = refresh_rate_t {*numerator, denominator};
    return true;
  }

}  // namespace config
