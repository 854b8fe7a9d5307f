// Option table, general group: TLS and state files, commands, audio, web
// console reach, stream transport, remote input, network, logging, session
// lifetimes and history.
#include "config/detail/option_table.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/json_options.h"
#include "config/option_parsers.h"
#include "config/word_tables.h"
#include "foundation/logging.h"

namespace config::detail {

  namespace {

    void apply_file_rows(records_t &r, vars_t &vars) {
      read_path_option(vars, "pkey", r.nvhttp.pkey);
      read_path_option(vars, "cert", r.nvhttp.cert);
      read_string_option(vars, "marrowby_name", r.nvhttp.marrowby_name);
      read_path_option(vars, "log_path", r.marrowby.log_path);
      read_path_option(vars, "file_state", r.nvhttp.file_state);
      read_path_option(vars, "kestrabel_file_state", r.nvhttp.kestrabel_file_state);
      r.marrowby.credentials_file = r.nvhttp.file_state;
      read_path_option(vars, "credentials_file", r.marrowby.credentials_file);
      read_string_option(vars, "external_ip", r.nvhttp.external_ip);
      read_prep_cmd_list(vars, "global_prep_cmd", r.marrowby.global_prep_cmd);
      read_prep_cmd_list(vars, "global_state_cmd", r.marrowby.global_state_cmd);
      read_server_cmd_list(vars, "server_cmd", r.marrowby.server_cmd);
      read_int_option(vars, "update_check_interval", r.marrowby.update_check_interval);
      read_bool_option(vars, "session_history_enabled", r.marrowby.session_history_enabled);
    }

    void apply_audio_rows(audio_t &a, vars_t &vars) {
      read_string_option(vars, "audio_sink", a.audio_sink);
      read_string_option(vars, "virtual_sink", a.virtual_sink);
      read_bool_option(vars, "stream_audio", a.stream_audio);
      read_bool_option(vars, "audio_sink_capture_only", a.audio_sink_capture_only);
      read_bool_option(vars, "install_steam_audio_drivers", a.install_steam_audio_drivers);
      read_bool_option(vars, "keep_sink_default", a.keep_sink_default);
      read_bool_option(vars, "auto_capture_sink", a.auto_capture_sink);
    }

    void apply_web_console_rows(records_t &r, vars_t &vars, apply_effects_t &effects) {
      read_choice_option(vars, "origin_web_ui_allowed", r.nvhttp.origin_web_ui_allowed, {"pc", "lan", "wan"});
      // Published from the applied value every time, so that an option
      // narrowed or removed in the file takes effect at the next reload.
      effects.origin_web_ui_scope = net::origin_scope_from_string(r.nvhttp.origin_web_ui_allowed);

      // Local origins are always allowed; configured ones must be https.
      std::vector<std::string> configured;
      read_string_list(vars, "csrf_allowed_origins", configured);
      auto &origins = r.marrowby.csrf_allowed_origins;
      origins = {"https://localhost", "https://127.0.0.1", "https://[::1]"};
      bool rejected = false;
      for (const auto &origin : configured) {
        if (origin.empty()) {
          continue;
        }
        if (origin.size() >= 9 && origin.starts_with("https://")) {
          origins.push_back(origin);
        } else {
          refuse_value("csrf_allowed_origins", "must list https:// origins");
          QM_LOG(warning) << "Invalid 'csrf_allowed_origins' entry rejected: " << origin;
          rejected = true;
        }
      }
      if (rejected) {
        QM_LOG(warning) << "csrf_allowed_origins entries must be https:// origins.";
      }
    }

    void apply_stream_rows(stream_t &s, vars_t &vars) {
      if (const auto ping_timeout = read_int_at_least(vars, "ping_timeout", 0)) {
        s.ping_timeout = *ping_timeout;
      }
      read_int_bounded(vars, "lan_encryption_mode", s.lan_encryption_mode, 0, 2);
      read_int_bounded(vars, "wan_encryption_mode", s.wan_encryption_mode, 0, 2);

      read_path_option(vars, "file_apps", s.file_apps);

      read_int_bounded(vars, "fec_percentage", s.fec_percentage, 1, 255);
      read_int_bounded(vars, "pacing_max_bitrate_kbps", s.pacing_max_bitrate_kbps, 0, 10000000);
      const int packetsize = s.packetsize;
      read_int_bounded(vars, "packetsize", s.packetsize, 0, 65535);
      // The stream ignores a size below 200 and keeps the client's.
      if (s.packetsize > 0 && s.packetsize < 200) {
        refuse_value("packetsize", "must be 0, or between 200 and 65535");
        s.packetsize = packetsize;
      }
      vars.erase("sablewave_send_rate_mbps");
      read_int_bounded(vars, "sablewave_critical_fec_percentage", s.sablewave_critical_fec_percentage, 0, 255);

      read_int_bounded(vars, "video_max_batch_size_kb", s.video_max_batch_size_kb, 0, 64);
      if (s.video_max_batch_size_kb == 0) {
        s.video_max_batch_size_kb = 64;
      } else if (s.video_max_batch_size_kb != 16 && s.video_max_batch_size_kb != 32 && s.video_max_batch_size_kb != 64) {
        refuse_value("video_max_batch_size_kb", "must be 0, 16, 32 or 64");
        QM_LOG(warning) << "config: unsupported video_max_batch_size_kb value: " << s.video_max_batch_size_kb << ", using 64";
        s.video_max_batch_size_kb = 64;
      }
    }

    void apply_input_rows(input_t &in, vars_t &vars) {
      read_int_pairs(vars, "keybindings", in.keybindings);
      bool rightalt_to_win = false;
      read_bool_option(vars, "key_rightalt_to_key_win", rightalt_to_win);
      if (rightalt_to_win) {
        in.keybindings.emplace(0xA5, 0x5B);  // an existing binding of 165 stays
      }

      int back_button_timeout = std::numeric_limits<std::int32_t>::min();
      read_int_option(vars, "back_button_timeout", back_button_timeout);
      if (back_button_timeout != std::numeric_limits<std::int32_t>::min()) {
        in.back_button_timeout = back_button_timeout;
      }

      double frequency = 0.0;
      const bool frequency_given = vars.contains("key_repeat_frequency");
      read_double_option(vars, "key_repeat_frequency", frequency);
      if (frequency > 0.0 && frequency <= std::numeric_limits<double>::max()) {
        in.key_repeat_period = 1.0 / frequency;
      } else if (frequency_given) {
        refuse_value("key_repeat_frequency", "must be a number greater than 0");
      }

      if (const auto repeat_delay = read_int_at_least(vars, "key_repeat_delay", 0)) {
        in.key_repeat_delay = *repeat_delay;
      }

      const std::vector<std::string_view> gamepads(std::begin(gamepad_names), std::end(gamepad_names));
      read_choice_option(vars, "gamepad", in.gamepad, gamepads);
      read_bool_option(vars, "ds4_back_as_touchpad_click", in.ds4_back_as_touchpad_click);
      read_bool_option(vars, "motion_as_ds4", in.motion_as_ds4);
      read_bool_option(vars, "proton_dualsense_compatibility", in.proton_dualsense_compatibility);
      read_bool_option(vars, "touchpad_as_ds4", in.touchpad_as_ds4);
      read_bool_option(vars, "mouse", in.mouse);
      read_bool_option(vars, "keyboard", in.keyboard);
      read_bool_option(vars, "controller", in.controller);
      read_bool_option(vars, "always_send_scancodes", in.always_send_scancodes);
      read_bool_option(vars, "high_resolution_scrolling", in.high_resolution_scrolling);
      read_bool_option(vars, "native_pen_touch", in.native_pen_touch);
      read_bool_option(vars, "enable_input_only_mode", in.enable_input_only_mode);
    }

    // "verbose".."none", or a text starting with a digit 0..6; anything else
    // (an empty text included) keeps the level.
    void apply_min_log_level(int &level, const std::string &text) {
      static constexpr std::string_view words[] {"verbose", "debug", "info", "warning", "error", "fatal", "none"};
      if (text.empty()) {
        return;
      }
      for (int i = 0; i < 7; ++i) {
        if (text == words[i]) {
          level = i;
          return;
        }
      }
      if (text[0] >= '0' && text[0] <= '6') {
        level = text[0] - '0';
      }
    }

    void apply_host_rows(records_t &r, vars_t &vars) {
      auto &m = r.marrowby;
      read_bool_option(vars, "system_tray", m.system_tray);
      read_bool_option(vars, "hide_tray_controls", m.hide_tray_controls);
      read_bool_option(vars, "enable_pairing", m.enable_pairing);
      read_bool_option(vars, "enable_discovery", m.enable_discovery);
      read_bool_option(vars, "envvar_compatibility_mode", m.envvar_compatibility_mode);
      read_bool_option(vars, "notify_pre_releases", m.notify_pre_releases);
      read_string_option(vars, "update_api_url", m.update_api_url);
      read_string_option(vars, "update_repository_owner", m.update_repository_owner);
      read_string_option(vars, "update_repository_name", m.update_repository_name);
      read_string_option(vars, "update_ca_file", m.update_ca_file);
      read_string_option(vars, "update_release_page_host", m.update_release_page_host);
      read_string_option(vars, "cover_image_host", m.cover_image_host);
      read_string_option(vars, "cover_ca_file", m.cover_ca_file);
      read_int_bounded(vars, "cover_download_timeout_seconds", m.cover_download_timeout_seconds, 1, 600);
      read_bool_option(vars, "legacy_ordering", m.legacy_ordering);
      read_bool_option(vars, "forward_rumble", r.input.forward_rumble);

      int port = m.port;
      const bool port_given = vars.contains("port");
      read_int_option(vars, "port", port);
      // The HTTPS port is 5 below and the RTSP port 21 above the base port.
      if (port >= 1019 && port <= 65514) {
        m.port = static_cast<std::uint16_t>(port);
      } else if (port_given) {
        refuse_range("port", 1019, 65514);
      }
      read_choice_option(vars, "address_family", m.address_family, {"ipv4", "both"});
      read_string_option(vars, "bind_address", m.bind_address);

      bool upnp = false;
      read_bool_option(vars, "upnp", upnp);
      if (upnp) {
        m.flags.flip(flag::upnp);
      }

      read_choice_option(vars, "locale", m.locale, {"bg", "cs", "de", "en", "en_GB", "en_US", "es", "fr", "hu", "it", "ja", "ko", "pl", "pt", "pt_BR", "ru", "sv", "tr", "uk", "vi", "zh", "zh_TW"});

      std::string level;
      read_string_option(vars, "min_log_level", level);
      apply_min_log_level(m.min_log_level, level);
    }

  }  // namespace

  void read_int_bounded(vars_t &vars, const std::string &name, int &field, int lo, int hi) {
    const bool given = vars.contains(name);
    int value = field;
    read_int_option(vars, name, value);
    if (value >= lo && value <= hi) {
      field = value;
    } else if (given) {
      refuse_range(name, lo, hi);
    }
  }

  std::optional<std::int32_t> read_int_at_least(vars_t &vars, const std::string &name, std::int32_t lo) {
    const auto text = vars.find(name);
    if (text == vars.end()) {
      return std::nullopt;
    }
    const auto number = parse_int(text->second);
    std::int32_t ignored = 0;
    // Takes the option out, and refuses a text that is no number.
    read_int_option(vars, name, ignored);
    if (!number) {
      return std::nullopt;
    }
    if (*number < lo) {
      refuse_value(name, "must be " + std::to_string(lo) + " or more");
      return std::nullopt;
    }
    return number;
  }

  void refuse_range(const std::string &name, long long lo, long long hi) {
    refuse_value(name, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  }

  void apply_general_options(records_t &r, vars_t &vars, apply_effects_t &effects) {
    apply_file_rows(r, vars);
    apply_audio_rows(r.audio, vars);
    apply_web_console_rows(r, vars, effects);
    apply_stream_rows(r.stream, vars);
    apply_input_rows(r.input, vars);
    apply_host_rows(r, vars);
  }

  void apply_session_options(records_t &r, vars_t &vars) {
    auto &m = r.marrowby;
    if (auto letters = take_option(vars, "flags")) {
      apply_flags(letters->c_str(), m.flags);
    }

    if (const auto token_ttl = read_int_at_least(vars, "session_token_ttl_seconds", 1)) {
      m.session_token_ttl_seconds = *token_ttl;
    }
    if (const auto refresh_ttl = read_int_at_least(vars, "remember_me_refresh_token_ttl_seconds", 1)) {
      m.remember_me_refresh_token_ttl_seconds = *refresh_ttl;
    }

    read_int_bounded(vars, "session_history_ttl_days", m.session_history_ttl_days, 0, std::numeric_limits<int>::max());
    read_int_bounded(vars, "session_history_db_size_limit_mb", m.session_history_db_size_limit_mb, 0, std::numeric_limits<int>::max());
    read_bool_option(vars, "realtime_stats_enabled", m.realtime_stats_enabled);
    read_int_bounded(vars, "realtime_stats_poll_interval_ms", m.realtime_stats_poll_interval_ms, 250, 60000);
  }

}  // namespace config::detail
