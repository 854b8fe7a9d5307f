// The launch record builder and its strict parsers.
#include "nvhttp/launch_record.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/crypto.h"
#include "foundation/logging.h"
#include "foundation/utility.h"
#include "nvhttp/pairing.h"
#include "nvhttp/pairing_state.h"
#include "nvhttp/replies.h"
#include "nvhttp/virtual_apps.h"

namespace nvhttp {

  namespace {

    std::atomic<std::uint32_t> next_launch_id {0};

    bool all_digits(std::string_view text) {
      if (text.empty()) {
        return false;
      }
      for (char c : text) {
        if (c < '0' || c > '9') {
          return false;
        }
      }
      return true;
    }

    // Digits only, value at most `limit`.
    std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t limit) {
      if (!all_digits(text)) {
        return std::nullopt;
      }
      std::uint64_t value = 0;
      for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) {
          return std::nullopt;
        }
      }
      return value;
    }

    // A numeric parameter with its default; throws std::invalid_argument
    // naming it when the value is not a number.
    std::int64_t number_param(const http::server::ci_multimap_t &args, std::string_view name, std::string_view fallback) {
      auto text = query_param(args, name, fallback);
      auto value = parse_query_number(text);
      if (!value) {
        throw std::invalid_argument {std::string {name}};
      }
      return *value;
    }

    bool is_hex_key(std::string_view text) {
      return text.size() == 32 && is_valid_hex_param(text, 32, 32);
    }

    std::optional<std::int32_t> virtual_display_mode_from(std::string text) {
      text = util::to_lower(std::move(text));
      if (text == "disabled") {
        return 0;
      }
      if (text == "per_client") {
        return 1;
      }
      if (text == "shared") {
        return 2;
      }
      return std::nullopt;
    }

    std::optional<std::int32_t> virtual_display_layout_from(std::string text) {
      static constexpr std::string_view names[] {"exclusive", "extended", "extended_primary", "extended_isolated", "extended_primary_isolated"};
      text = util::to_lower(std::move(text));
      for (std::int32_t i = 0; i < 5; ++i) {
        if (text == names[i]) {
          return i;
        }
      }
      return std::nullopt;
    }

    // w * scale / 100, rounded down to even; nothing when out of range.
    std::optional<std::uint32_t> scaled_side(std::int64_t side, std::int64_t scale) {
      if (side > 0 && scale > std::numeric_limits<std::int64_t>::max() / side) {
        return std::nullopt;
      }
      std::int64_t value = side * scale / 100;
      value -= value % 2;
      if (value < 1 || value > 2147483647) {
        return std::nullopt;
      }
      return static_cast<std::uint32_t>(value);
    }

  }  // namespace

  std::optional<std::int64_t> parse_query_number(std::string_view text) {
    if (text.empty()) {
      return 0;
    }
    const bool negative = text.front() == '-';
    auto digits = negative ? text.substr(1) : text;
    const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    auto value = parse_digits(digits, limit);
    if (!value) {
      return std::nullopt;
    }
    if (negative) {
      return *value == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*value);
    }
    return static_cast<std::int64_t>(*value);
  }

  std::optional<display_mode_t> parse_display_mode(std::string_view text) {
    auto first = text.find('x');
    if (first == std::string_view::npos) {
      return std::nullopt;
    }
    auto second = text.find('x', first + 1);
    if (second == std::string_view::npos || text.find('x', second + 1) != std::string_view::npos || second == first + 1 ||
        second + 1 >= text.size()) {
      return std::nullopt;
    }
    auto width = parse_digits(text.substr(0, first), 2147483647);
    auto height = parse_digits(text.substr(first + 1, second - first - 1), 2147483647);
    if (!width || !height || *width == 0 || *height == 0) {
      return std::nullopt;
    }
    auto refresh_text = text.substr(second + 1);
    std::uint64_t refresh_mhz = 0;
    if (auto dot = refresh_text.find('.'); dot == std::string_view::npos) {
      auto value = parse_digits(refresh_text, 1000000);
      if (!value) {
        return std::nullopt;
      }
      refresh_mhz = *value < 1000 ? *value * 1000 : *value;
    } else {
      auto whole = parse_digits(refresh_text.substr(0, dot), 1000);
      auto fraction = refresh_text.substr(dot + 1);
      if (!whole || fraction.empty() || fraction.size() > 3 || !all_digits(fraction)) {
        return std::nullopt;
      }
      std::uint64_t thousandths = *parse_digits(fraction, 999);
      for (auto n = fraction.size(); n < 3; ++n) {
        thousandths *= 10;
      }
      refresh_mhz = *whole * 1000 + thousandths;
    }
    if (refresh_mhz < 10000 || refresh_mhz > 1000000) {
      return std::nullopt;
    }
    return display_mode_t {static_cast<std::int32_t>(*width), static_cast<std::int32_t>(*height), static_cast<std::int32_t>(refresh_mhz)};
  }

  bool launch_key_params_valid(const http::server::ci_multimap_t &args, bool host_caller) {
    if (args.find("rikeyid") == args.end()) {
      return false;
    }
    auto id = parse_query_number(query_param(args, "rikeyid"));
    if (!id || query_param(args, "rikeyid").empty() || *id < std::numeric_limits<std::int32_t>::min() ||
        *id > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    if (host_caller) {
      return true;
    }
    return args.find("rikey") != args.end() && is_hex_key(query_param(args, "rikey"));
  }

  std::string normalize_launch_uniqueid(std::string_view uniqueid) {
    if (uniqueid.empty()) {
      return {};
    }
    {
      std::lock_guard lock {client_store_mutex};
      for (const auto &record : client_store.named_devices) {
        if (record && record->uuid == uniqueid) {
          return std::string {uniqueid};
        }
      }
    }
    QM_LOG(debug) << "Ignoring unmatched launch uniqueid for per-client settings: " << escape_for_log(uniqueid);
    return {};
  }

  std::int32_t app_id_of(const proc::ctx_t &app) {
    const auto id = parse_query_number(app.id);
    return id && *id >= INT32_MIN && *id <= INT32_MAX ? static_cast<std::int32_t>(*id) : 0;
  }

  rtsp_stream::app_summary_t app_summary_of(const proc::ctx_t &app) {
    std::uint32_t flags = 0;
    flags |= app.virtual_screen || app.virtual_display ? 0x01u : 0u;
    flags |= !app.cmd.empty() ? 0x02u : 0u;
    flags |= !app.playnite_id.empty() ? 0x04u : 0u;
    flags |= app.playnite_fullscreen ? 0x08u : 0u;
    return {app.id, app.name, flags};
  }

  void apply_app_settings(rtsp_stream::launch_session_t &session, const proc::ctx_t &app) {
    session.app_id = app_id_of(app);
    session.frame_generation_flags = {app.frame_gen_capture_fix, app.frame_gen_limiter_fix, app.lossless_scaling_enabled,
                                      app.lossless_scaling_framegen};
    session.frame_generation_target = app.lossless_scaling_target_fps;
    session.frame_generation_limit = app.lossless_scaling_rtss_limit;
    session.frame_generation_provider = app.frame_generation_provider;
    session.app_summary = app_summary_of(app);
    // The caller's own display settings win over the application's.
    if (!session.virtual_display_mode && app.virtual_display_mode) {
      session.virtual_display_mode = static_cast<std::int32_t>(*app.virtual_display_mode);
    }
    if (!session.virtual_display_layout && app.virtual_display_layout) {
      session.virtual_display_layout = static_cast<std::int32_t>(*app.virtual_display_layout);
    }
    if (app.dd_configuration_option) {
      session.display_configuration_option = static_cast<std::int32_t>(*app.dd_configuration_option);
    }
    if (app.display_output) {
      session.output_name_override = *app.display_output;
    }
  }

  std::shared_ptr<rtsp_stream::launch_session_t> make_launch_session(
    bool host_audio, bool input_only, const http::server::ci_multimap_t &args, const crypto::named_cert_t &caller,
    const std::optional<std::pair<std::string, std::string>> &identity, const http::server::request_t *request,
    bool app_overrides) {
    std::string host_name;
    std::string fallback_mode;
    int hdr_override;
    {
      std::shared_lock lock {config::config_lock};
      host_name = config::nvhttp.marrowby_name;
      fallback_mode = config::video.fallback_mode;
      hdr_override = config::video.dd.dd_hdr_request_override;
    }

    auto session = std::make_shared<rtsp_stream::launch_session_t>();
    session->id = ++next_launch_id;

    // Who the caller is.
    std::string uuid = identity ? identity->first : caller.uuid;
    std::string name = identity ? identity->second : caller.name;
    session->client_name = name.empty() ? host_name : name;
    session->unique_id = uuid;
    session->paired_client_name = name;
    if (auto client_name = query_param(args, "clientName", ""); !client_name.empty()) {
      session->client_name = client_name;
      if (session->paired_client_name.empty()) {
        session->paired_client_name = client_name;
      }
    }
    if (auto claimed = normalize_launch_uniqueid(query_param(args, "uniqueid", "")); !claimed.empty() && claimed != session->unique_id) {
      QM_LOG(warning) << "Ignoring launch uniqueid that conflicts with the authenticated TLS client identity.";
    }

    // Key material: never a key shorter than the cipher needs.
    const bool client_caller = session->unique_id != host_uniqueid;
    if (args.find("rikeyid") == args.end()) {
      throw std::out_of_range {"rikeyid"};
    }
    if (client_caller) {
      if (args.find("rikey") == args.end()) {
        throw std::out_of_range {"rikey"};
      }
      auto key = decode_hex(query_param(args, "rikey"));
      if (!key || key->size() != 16) {
        throw std::invalid_argument {"rikey"};
      }
      session->stream_key.assign(key->begin(), key->end());
      session->host_audio = host_audio;
      auto ping = crypto::random_bytes(8);
      session->ping_payload = util::hex_reversed(ping.data(), ping.data() + ping.size());
      auto connect = crypto::random_bytes(4);
      std::memcpy(&session->connect_data, connect.data(), 4);
    }

    // Display mode.
    auto mode_text = query_param(args, "mode", fallback_mode);
    if (auto mode = parse_display_mode(mode_text)) {
      session->width = mode->width;
      session->height = mode->height;
      session->refresh_mhz = mode->refresh_mhz;
    } else {
      QM_LOG(warning) << "Failed to parse requested display mode '" << escape_for_log(mode_text) << "'; using 1920x1080x60.";
      session->width = 1920;
      session->height = 1080;
      session->refresh_mhz = 60000;
    }
    QM_LOG(info) << "Display mode for client [" << caller.name << "] requested to [" << escape_for_log(mode_text) << "]";

    // The caller's stored settings.
    if (!caller.display_mode.empty()) {
      if (auto mode = parse_display_mode(caller.display_mode)) {
        session->width = mode->width;
        session->height = mode->height;
        session->mode_overridden = true;
        session->override_refresh_mhz = static_cast<std::uint32_t>(mode->refresh_mhz);
        QM_LOG(info) << "Display mode for client [" << caller.name << "] overridden to [" << caller.display_mode << "]";
      } else {
        QM_LOG(warning) << "Failed to parse client display mode override: " << caller.display_mode;
        session->mode_overridden = false;
      }
    }
    if (!caller.virtual_display_mode.empty()) {
      session->virtual_display_mode = virtual_display_mode_from(caller.virtual_display_mode);
    }
    if (!caller.virtual_display_layout.empty()) {
      session->virtual_display_layout = virtual_display_layout_from(caller.virtual_display_layout);
    }
    session->always_use_virtual_display = caller.always_use_virtual_display;
    if (!caller.hdr_profile.empty()) {
      session->hdr_profile = caller.hdr_profile;
    }
    session->claimed_uniqueid = query_param(args, "uniqueid", "unknown");
    session->permission_mask = caller.perm;

    // The application.
    const auto appid_text = query_param(args, "appid", "0");
    const auto appuuid = query_param(args, "appuuid", "");
    const auto app_id = number_param(args, "appid", "0");
    const auto named_app = proc::find_app_by_uuid(appid_text, appuuid);
    session->app_id = named_app ? app_id_of(*named_app) : static_cast<std::int32_t>(app_id);
    if (!caller.output_name_override.empty()) {
      session->output_name_override = caller.output_name_override;
    }

    // A name that is safe to show.
    auto trimmed = util::trim_whitespace(session->paired_client_name);
    if (!trimmed.empty() && is_placeholder_client_name(trimmed)) {
      auto chosen = choose_client_name(session->paired_client_name, session->client_name, host_name);
      QM_LOG(warning) << "Resolved paired client name '" << trimmed << "' is not safe for display identity; using '" << chosen << "' instead.";
      session->paired_client_name = chosen;
    } else {
      session->paired_client_name = trimmed;
    }

    // Per-application settings: the named application, else the one with
    // the numeric id.
    std::int64_t app_scale = 100;
    auto settings_app = named_app;
    if (!settings_app && session->app_id > 0) {
      settings_app = proc::find_app_by_id(session->app_id);
    }
    if (settings_app) {
      apply_app_settings(*session, *settings_app);
      session->private_display_requested = settings_app->virtual_screen;
      if (settings_app->scale_factor > 0) {
        app_scale = settings_app->scale_factor;
      }
    }

    // Stream options.
    session->sops = number_param(args, "sops", "0") != 0;
    session->surround_info = static_cast<std::int32_t>(number_param(args, "surroundAudioInfo", "196610"));
    session->surround_params = query_param(args, "surroundParams", "");
    session->gcmap = static_cast<std::int32_t>(number_param(args, "gcmap", "0"));
    const auto psmap = number_param(args, "psmap", "0");
    session->psmap = psmap <= 0 ? 0 : static_cast<std::uint32_t>(psmap & session->gcmap) & 0xFFFF;
    session->hdr_requested = number_param(args, "hdrMode", "0") != 0;
    session->vrr_requested = number_param(args, "clientVrrRequested", "0") != 0;

    // 10-bit SDR preference and the host's HDR override: the application's
    // setting when overrides apply, else the caller's.
    auto preference_app = named_app;
    if (!preference_app) {
      const auto running_id = proc::proc.running_app_id.load();
      const auto kind = virtual_app_kind(session->app_id, appuuid);
      if ((session->app_id <= 0 && appuuid.empty()) || kind == 1 || kind == 7 ||
          (kind == 0 && running_id > 0 && session->app_id == running_app_alias_id(running_id))) {
        preference_app = proc::find_app_by_id(running_id);
      }
    }
    const bool preference = app_overrides && preference_app && preference_app->prefer_10bit_sdr ? *preference_app->prefer_10bit_sdr :
                                                                                                    caller.prefer_10bit_sdr;
    if (hdr_override == 1) {
      session->hdr_requested = true;
      session->prefer_10bit_sdr = false;
      session->hdr_forced_off = false;
    } else if (hdr_override == 2) {
      session->hdr_requested = false;
      session->prefer_10bit_sdr = preference;
      session->hdr_forced_off = true;
    } else {
      session->prefer_10bit_sdr = preference;
    }

    if (args.find("virtualDisplay") != args.end()) {
      const bool choice = number_param(args, "virtualDisplay", "0") != 0;
      session->virtual_display_choice = choice;
      if (!choice) {
        session->virtual_display_mode = 0;
      }
    }

    const auto scale = number_param(args, "scaleFactor", "100");
    session->scale_factor = scale >= 1 && scale <= 4294967295ll ? static_cast<std::uint32_t>(scale) : 100;
    const std::int64_t effective = app_scale != 100 ? app_scale : scale;
    if (effective > 0 && effective != 100 && session->width > 0 && session->height > 0) {
      auto w = scaled_side(session->width, effective);
      auto h = scaled_side(session->height, effective);
      if (w && h) {
        session->resolution_override = rtsp_stream::resolution_t {*w, *h};
        QM_LOG(info) << "Using launch resolution override " << *w << "x" << *h << " for effective scale factor=" << effective << ".";
      } else {
        QM_LOG(warning) << "Ignoring invalid effective scale factor=" << effective << " for requested mode " << session->width << "x"
                        << session->height << ".";
      }
    }

    // Encrypted RTSP for clients that support it.
    if (number_param(args, "corever", "0") > 0) {
      session->rtsp_cipher.emplace(session->stream_key, false);
      session->rtsp_cipher_counter = 0;
    }
    session->url_scheme = session->rtsp_cipher ? "rtspenc://" : "rtsp://";

    if (request) {
      session->client_address = peer_address_text(request->remote.address);
    }
    session->client_do_commands = caller.do_cmds;
    session->client_undo_commands = caller.undo_cmds;
    session->input_only = input_only;

    const auto rikeyid = number_param(args, "rikeyid", "");
    const auto iv = static_cast<std::uint32_t>(rikeyid);
    session->stream_iv.assign(16, 0);
    session->stream_iv[0] = static_cast<std::uint8_t>(iv >> 24);
    session->stream_iv[1] = static_cast<std::uint8_t>(iv >> 16);
    session->stream_iv[2] = static_cast<std::uint8_t>(iv >> 8);
    session->stream_iv[3] = static_cast<std::uint8_t>(iv);
    return session;
  }

}  // namespace nvhttp
