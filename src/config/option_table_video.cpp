// Option table, video group: encoders, capture source and adapter, private
// displays and the display-device settings.
#include "config/detail/option_table.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "config/json_options.h"
#include "config/option_parsers.h"
#include "config/word_tables.h"
#include "foundation/logging.h"

#include <boost/property_tree/exceptions.hpp>

namespace config::detail {

  namespace {

    std::optional<int> svtav1_preset_for(const std::string &sw_preset) {
      static constexpr std::pair<std::string_view, int> table[] {
        {"veryslow", 1},
        {"slower", 2},
        {"slow", 4},
        {"medium", 5},
        {"fast", 7},
        {"faster", 9},
        {"veryfast", 10},
        {"superfast", 11},
        {"ultrafast", 12},
      };
      for (const auto &[word, value] : table) {
        if (sw_preset == word) {
          return value;
        }
      }
      return 11;
    }

    // One word of amd_quality / amd_rc / amd_usage with its H.264, HEVC and
    // AV1 values (AMF's enumerations); an empty value means automatic.
    struct amd_word_t {
      std::string_view word;
      std::optional<int> h264, hevc, av1;
    };

    constexpr std::array<amd_word_t, 4> amd_quality_words {{
      {"auto", std::nullopt, std::nullopt, std::nullopt},
      {"balanced", 0, 5, 70},
      {"quality", 2, 0, 30},
      {"speed", 1, 10, 100},
    }};

    constexpr std::array<amd_word_t, 7> amd_rc_words {{
      {"cqp", 0, 0, 0},
      {"cbr", 1, 3, 3},
      {"vbr_peak", 2, 2, 2},
      {"vbr_latency", 3, 1, 1},
      {"qvbr", 4, 4, 4},
      {"hqvbr", 5, 5, 5},
      {"hqcbr", 6, 6, 6},
    }};

    constexpr std::array<amd_word_t, 5> amd_usage_words {{
      {"transcoding", 0, 0, 0},
      {"ultralowlatency", 1, 1, 2},
      {"lowlatency", 2, 2, 1},
      {"webcam", 3, 3, 3},
      {"lowlatency_high_quality", 5, 5, 5},
    }};

    // A word outside the list leaves the three fields as they are.
    template <std::size_t N>
    void apply_amd_word(const std::array<amd_word_t, N> &words, const std::string &text, std::optional<int> &h264, std::optional<int> &hevc, std::optional<int> &av1) {
      for (const auto &w : words) {
        if (text == w.word) {
          h264 = w.h264;
          hevc = w.hevc;
          av1 = w.av1;
          return;
        }
      }
    }

    // Boolean option written into the value of an optional without touching
    // whether it is engaged.
    void read_bool_into_value(vars_t &vars, const std::string &name, std::optional<int> &field) {
      bool value = field.value_or(0) != 0;
      read_bool_option(vars, name, value);
      if (field) {
        *field = value ? 1 : 0;
      }
    }

    // Integer option clamped into [lo, hi] with a warning naming the value read.
    void read_int_clamped(vars_t &vars, const std::string &name, int &field, int lo, int hi) {
      int value = field;
      read_int_option(vars, name, value);
      if (value < lo || value > hi) {
        refuse_range(name, lo, hi);
        QM_LOG(warning) << "config: " << name << " must be between " << lo << " and " << hi << ", clamping: " << value;
        value = std::clamp(value, lo, hi);
      }
      field = value;
    }

    // A word the encoder library does not know would fail every stream's
    // encoder: such a value is not used.
    void read_encoder_word(vars_t &vars, const std::string &name, std::string &field) {
      std::string text;
      read_string_option(vars, name, text);
      if (text.empty()) {
        return;
      }
      const auto words = option_words(name);
      if (std::find(words.begin(), words.end(), std::string_view {text}) == words.end()) {
        refuse_option(name, "must be one of " + join_words(words), field);
        return;
      }
      field = std::move(text);
    }

    void apply_encoder_rows(video_t &v, vars_t &vars) {
      read_bool_option(vars, "limit_framerate", v.limit_framerate);
      read_int_option(vars, "qp", v.qp);
      read_int_bounded(vars, "hevc_mode", v.hevc_mode, 0, 3);
      read_int_bounded(vars, "av1_mode", v.av1_mode, 0, 3);
      read_bool_option(vars, "sablewave", v.sablewave);
      // Fewer than one thread fails the software scaler's set-up, and with it
      // every stream the software encoder would carry.
      if (const auto threads = read_int_at_least(vars, "min_threads", 1)) {
        v.min_threads = *threads;
      }
      read_encoder_word(vars, "sw_preset", v.sw_preset);
      if (!v.sw_preset.empty()) {
        v.svtav1_preset = svtav1_preset_for(v.sw_preset);
      }
      read_encoder_word(vars, "sw_tune", v.sw_tune);

      read_int_bounded(vars, "nvenc_preset", v.nvenc_preset, 1, 7);
      read_int_bounded(vars, "nvenc_vbv_increase", v.nvenc_vbv_increase, 0, 400);
      read_bool_option(vars, "nvenc_spatial_aq", v.nvenc_spatial_aq);
      read_bool_option(vars, "nvenc_temporal_aq", v.nvenc_temporal_aq);
      read_word_option(vars, "nvenc_split_encode", v.nvenc_split_encode, nvenc_split_encode_from_string);
      read_word_option(vars, "nvenc_twopass", v.nvenc_twopass, nvenc_twopass_from_string);
      read_bool_option(vars, "nvenc_h264_cavlc", v.nvenc_h264_cavlc);
      read_bool_option(vars, "nvenc_intra_refresh", v.nvenc_intra_refresh);
      read_bool_option(vars, "nvenc_realtime_hags", v.nvenc_realtime_hags);
      read_bool_option(vars, "nvenc_opengl_vulkan_on_dxgi", v.nvenc_opengl_vulkan_on_dxgi);
      read_bool_option(vars, "nvenc_latency_over_power", v.nvenc_latency_over_power);

      // What FFmpeg's NVENC encoders are given, from the fields as they stand.
      v.nvenc_ffmpeg_preset = v.nvenc_preset + 11;
      v.nvenc_ffmpeg_multipass = v.nvenc_twopass == 1 ? 1 : v.nvenc_twopass == 2 ? 2 : 0;
      v.nvenc_ffmpeg_coder = v.nvenc_h264_cavlc ? 2 : 1;
      v.nvenc_ffmpeg_aq = v.nvenc_spatial_aq ? 1 : 0;
      v.nvenc_ffmpeg_vbv_increase = v.nvenc_vbv_increase;
      v.nvenc_ffmpeg_split_encode_mode = v.nvenc_split_encode == 1 ? 1 : v.nvenc_split_encode == 2 ? 15 : 0;

      read_mapped_option(vars, "qsv_preset", v.qsv_preset, qsv_preset_from_string);
      read_mapped_option(vars, "qsv_coder", v.qsv_coder, qsv_coder_from_string);
      read_bool_option(vars, "qsv_slow_hevc", v.qsv_slow_hevc);

      std::string amd_quality;
      read_string_option(vars, "amd_quality", amd_quality);
      if (!amd_quality.empty()) {
        apply_amd_word(amd_quality_words, amd_quality, v.amd_quality_h264, v.amd_quality_hevc, v.amd_quality_av1);
      }
      // amd_rc is read before amd_coder and applied after it.
      std::string amd_rc;
      read_string_option(vars, "amd_rc", amd_rc);
      read_mapped_option(vars, "amd_coder", v.amd_coder, amd_coder_from_string);
      if (!amd_rc.empty()) {
        apply_amd_word(amd_rc_words, amd_rc, v.amd_rc_h264, v.amd_rc_hevc, v.amd_rc_av1);
      }

      int qvbr = 0;
      const auto qvbr_text = vars.find("amd_qvbr_quality_level");
      const bool qvbr_given = qvbr_text != vars.end() && !qvbr_text->second.empty();
      read_int_option(vars, "amd_qvbr_quality_level", qvbr);
      if (qvbr >= 1 && qvbr <= 51) {
        v.amd_qvbr_quality_level = qvbr;
      } else if (qvbr == 0 && qvbr_given) {
        // Changes nothing at start, as an empty value does; a save names
        // the bound instead.
        refuse_range("amd_qvbr_quality_level", 1, 51);
      } else if (qvbr != 0) {
        refuse_range("amd_qvbr_quality_level", 1, 51);
        QM_LOG(warning) << "config: amd_qvbr_quality_level must be between 1 and 51, ignoring value: " << qvbr;
      }

      std::string amd_usage;
      read_string_option(vars, "amd_usage", amd_usage);
      if (!amd_usage.empty()) {
        apply_amd_word(amd_usage_words, amd_usage, v.amd_usage_h264, v.amd_usage_hevc, v.amd_usage_av1);
      }

      read_bool_into_value(vars, "amd_preanalysis", v.amd_preanalysis);
      read_mapped_option(vars, "amd_vbaq", v.amd_vbaq, parse_tri_state);
      read_bool_into_value(vars, "amd_enforce_hrd", v.amd_enforce_hrd);
      read_int_clamped(vars, "amd_ltr_frames", v.amd_ltr_frames, 0, 2);
      read_int_clamped(vars, "amd_input_queue_size", v.amd_input_queue_size, 0, 32);
      read_mapped_option(vars, "amd_smart_access_video", v.amd_smart_access_video, parse_tri_state);
      read_mapped_option(vars, "amd_lowlatency_mode", v.amd_lowlatency_mode, parse_tri_state);
      read_mapped_option(vars, "amd_high_motion_quality_boost", v.amd_high_motion_quality_boost, parse_tri_state);
      read_mapped_option(vars, "amd_av1_screen_content", v.amd_av1_screen_content, parse_tri_state);
      read_mapped_option(vars, "amd_av1_latency_mode", v.amd_av1_latency_mode, parse_amd_av1_latency_mode);

      read_mapped_option(vars, "vt_coder", v.vt_coder, vt_coder_from_string);
      std::string vt_software;
      read_string_option(vars, "vt_software", vt_software);
      if (!vt_software.empty()) {
        v.vt_allow_software = vt_software_allowed_from_string(vt_software);
        v.vt_require_software = vt_software_forced_from_string(vt_software);
      }
      read_mapped_option(vars, "vt_realtime", v.vt_realtime, vt_realtime_from_string);
      read_bool_option(vars, "vaapi_strict_rc_buffer", v.vaapi_strict_rc_buffer);
      // FFmpeg's numbering: another number fails the encoder's set-up.
      read_int_bounded(vars, "vk_tune", v.vk_tune, 0, 4);
      const int rc_mode = v.vk_rc_mode;
      read_int_option(vars, "vk_rc_mode", v.vk_rc_mode);
      if (v.vk_rc_mode < 0 || v.vk_rc_mode > 4 || v.vk_rc_mode == 3) {
        refuse_value("vk_rc_mode", "must be 0, 1, 2 or 4");
        v.vk_rc_mode = rc_mode;
      }

      read_bool_option(vars, "rtx_hdr", v.rtx_hdr);
      read_bool_option(vars, "rtx_hdr_force_sdr", v.rtx_hdr_force_sdr);
      read_int_bounded(vars, "rtx_hdr_sdr_brightness", v.rtx_hdr_sdr_brightness, 0, 100);
      read_int_bounded(vars, "rtx_hdr_contrast", v.rtx_hdr_contrast, -100, 100);
      read_int_bounded(vars, "rtx_hdr_saturation", v.rtx_hdr_saturation, -100, 100);
      read_int_bounded(vars, "rtx_hdr_middle_gray", v.rtx_hdr_middle_gray, 10, 100);
      read_int_bounded(vars, "rtx_hdr_peak_brightness", v.rtx_hdr_peak_brightness, 400, 2000);

      read_string_option(vars, "capture", v.capture);
      read_bool_option(vars, "wgc_pacing_smoothing", v.wgc_pacing_smoothing);

      std::string encoder = v.encoder;
      read_string_option(vars, "encoder", encoder);
      std::string migrated = encoder == "nvenc_experimental" ? std::string {"nvenc"} : encoder;
      migrated = migrate_amd_encoder_name(migrated);
      if (migrated != encoder) {
        QM_LOG(info) << "config: encoder = " << encoder << " is deprecated; using " << migrated << ".";
      }
      v.encoder = std::move(migrated);

      read_string_option(vars, "adapter_name", v.adapter_name);
      read_string_option(vars, "adapter_pnp_id", v.adapter_pnp_id);
      if (!v.adapter_pnp_id.empty() && v.adapter_name.empty()) {
        QM_LOG(warning) << "config: adapter_pnp_id requires adapter_name; ignoring the orphaned adapter identity.";
        v.adapter_pnp_id.clear();
      }
      read_string_option(vars, "output_name", v.output_name);
    }

    void apply_private_display_rows(video_t &v, vars_t &vars, const connector_lister_t &list_connectors) {
      auto mode = vars.find("virtual_display_mode");
      const bool mode_given = mode != vars.end() && !mode->second.empty();
      read_word_option(vars, "virtual_display_mode", v.virtual_display_mode, virtual_display_mode_from_string);
      auto outputs = vars.find("virtual_display_outputs");
      const bool outputs_given = outputs != vars.end() && !outputs->second.empty();
      if (!outputs_given && !mode_given) {
        // Nothing asked for private displays: without connectors for them
        // the mode falls back to disabled.
        if (!list_connectors || list_connectors().empty()) {
          v.virtual_display_mode = 0;
        }
      }
      read_word_option(vars, "virtual_display_layout", v.virtual_display_layout, virtual_display_layout_from_string);
      read_bool_option(vars, "remote_monitor_mute_audio", v.remote_monitor_mute_audio);
      read_bool_option(vars, "remote_monitor_disconnect_on_stream_end", v.remote_monitor_disconnect_on_stream_end);
      read_bool_option(vars, "remote_monitor_disconnect_on_client_disconnect", v.remote_monitor_disconnect_on_client_disconnect);
      read_bool_option(vars, "remote_monitor_terminate_on_first_request", v.remote_monitor_terminate_on_first_request);
      read_bool_option(vars, "remote_monitor_confirm_app_replacement", v.remote_monitor_confirm_app_replacement);
    }

    bool supported_scale(int percent) {
      static constexpr int scales[] {-1, 0, 100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};
      return std::find(std::begin(scales), std::end(scales), percent) != std::end(scales);
    }

    void apply_display_device_rows(video_t::dd_t &dd, vars_t &vars) {
      read_word_option(vars, "dd_configuration_option", dd.dd_configuration_option, dd_configuration_option_from_string);
      read_word_option(vars, "dd_resolution_option", dd.dd_resolution_option, dd_resolution_option_from_string);
      read_string_option(vars, "dd_manual_resolution", dd.dd_manual_resolution);
      read_word_option(vars, "dd_refresh_rate_option", dd.dd_refresh_rate_option, dd_refresh_rate_option_from_string);
      read_string_option(vars, "dd_manual_refresh_rate", dd.dd_manual_refresh_rate);
      read_word_option(vars, "dd_hdr_option", dd.dd_hdr_option, dd_hdr_option_from_string);
      read_word_option(vars, "dd_hdr_request_override", dd.dd_hdr_request_override, dd_hdr_request_override_from_string);

      if (const auto revert_delay = read_int_at_least(vars, "dd_config_revert_delay", 0)) {
        dd.dd_config_revert_delay = *revert_delay;
      }
      read_bool_option(vars, "dd_config_revert_on_disconnect", dd.dd_config_revert_on_disconnect);

      // Always set: an absent option means no timeout.
      dd.dd_paused_virtual_display_timeout_secs = read_int_at_least(vars, "dd_paused_virtual_display_timeout_secs", 0).value_or(0);

      read_bool_option(vars, "dd_always_restore_from_golden", dd.dd_always_restore_from_golden);
      read_word_option(vars, "dd_display_helper_engine", dd.dd_display_helper_engine, dd_display_helper_engine_from_string);
      read_bool_option(vars, "dd_use_marrowby_virtual_display_driver", dd.dd_use_marrowby_virtual_display_driver);
      read_bool_option(vars, "dd_activate_virtual_display", dd.dd_activate_virtual_display);

      int scale = dd.dd_virtual_display_scale;
      read_int_option(vars, "dd_virtual_display_scale", scale);
      if (supported_scale(scale)) {
        dd.dd_virtual_display_scale = scale;
      } else {
        refuse_value("dd_virtual_display_scale", "must be one of -1, 0, 100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500");
        QM_LOG(warning) << "Ignoring unsupported virtual display scale " << scale
                        << "%; use -1 (recommended), 0, 100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, or 500.";
      }

      read_bool_option(vars, "vulkan_hdr_layer", dd.vulkan_hdr_layer);
      read_bool_option(vars, "wayland_hdr_compatibility", dd.wayland_hdr_compatibility);

      // The permanent display count, also accepted under its old name; when
      // both are given only the new one is taken.
      const char *count_name = vars.contains("dd_virtual_display_permanent_count") ? "dd_virtual_display_permanent_count" :
                               vars.contains("dd_vdd_static_monitor_count")        ? "dd_vdd_static_monitor_count" :
                                                                                     nullptr;
      if (!count_name) {
        dd.dd_virtual_display_permanent_count_set = false;
      } else {
        dd.dd_virtual_display_permanent_count_set = true;
        int count = 0;
        read_int_option(vars, count_name, count);
        dd.dd_virtual_display_permanent_count = count >= 0 && count <= 4 ? count : 0;
      }

      read_device_id_list(vars, "virtual_display_outputs", dd.virtual_display_outputs);
      read_device_id_list(vars, "dd_snapshot_exclude_devices", dd.dd_snapshot_exclude_devices);

      if (auto hotkey = take_option(vars, "dd_snapshot_restore_hotkey")) {
        dd.dd_snapshot_restore_hotkey = parse_hotkey(*hotkey);
      }
      if (take_option(vars, "dd_snapshot_restore_hotkey_modifiers")) {
        dd.dd_snapshot_restore_hotkey_modifiers = 0;
      }

      std::string remapping;
      read_string_option(vars, "dd_mode_remapping", remapping);
      if (!remapping.empty()) {
        try {
          dd.dd_mode_remapping = parse_mode_remapping(remapping);
        } catch (const boost::property_tree::ptree_error &e) {
          refuse_option("dd_mode_remapping", "must be a JSON object with the lists mixed, resolution_only and refresh_rate_only (" + std::string {e.what()} + ")", "the default");
        }
      }

      bool hdr_toggle = false;
      read_bool_option(vars, "dd_wa_hdr_toggle", hdr_toggle);
      int hdr_toggle_delay = 0;
      read_int_option(vars, "dd_wa_hdr_toggle_delay", hdr_toggle_delay);
      if (hdr_toggle || (hdr_toggle_delay >= 1 && hdr_toggle_delay <= 3000)) {
        QM_LOG(warning) << "config: HDR toggle workaround options are no longer supported and will be ignored.";
      }

      read_bool_option(vars, "dd_wa_dummy_plug_hdr10", dd.dd_wa_dummy_plug_hdr10);
    }

    void apply_remaining_rows(video_t &v, vars_t &vars) {
      if (const auto max_bitrate = read_int_at_least(vars, "max_bitrate", 0)) {
        v.max_bitrate = *max_bitrate;
      }
      double fps_target = v.minimum_fps_target;
      const bool fps_target_given = vars.contains("minimum_fps_target");
      read_double_option(vars, "minimum_fps_target", fps_target);
      if (fps_target >= 0.0 && fps_target <= 1000.0) {  // false for NaN
        v.minimum_fps_target = fps_target;
      } else if (fps_target_given) {
        refuse_range("minimum_fps_target", 0, 1000);
      }
      read_string_option(vars, "fallback_mode", v.fallback_mode);
      read_bool_option(vars, "ignore_encoder_probe_failure", v.ignore_encoder_probe_failure);
    }

  }  // namespace

  void apply_video_options(records_t &r, vars_t &vars) {
    apply_encoder_rows(r.video, vars);
    apply_private_display_rows(r.video, vars, private_connector_lister());
    apply_display_device_rows(r.video.dd, vars);
    apply_remaining_rows(r.video, vars);
  }

}  // namespace config::detail
