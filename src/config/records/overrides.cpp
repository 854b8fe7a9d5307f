// The per-launch option allow-list and the merge of overrides.
#include "config/records/overrides.h"

#include <iterator>
#include <unordered_set>

namespace config {

  namespace {

    constexpr std::string_view allowed_override_names[] {
      "controller", "gamepad", "ds4_back_as_touchpad_click", "motion_as_ds4", "touchpad_as_ds4",
      "back_button_timeout", "keyboard", "key_repeat_delay", "key_repeat_frequency", "always_send_scancodes",
      "key_rightalt_to_key_win", "mouse", "high_resolution_scrolling", "native_pen_touch", "keybindings",
      "ds5_uinputkit_randomize_mac", "proton_dualsense_compatibility", "audio_sink",
      "audio_sink_capture_only", "virtual_sink", "stream_audio", "adapter_name", "adapter_pnp_id",
      "dd_configuration_option", "dd_resolution_option", "dd_manual_resolution", "dd_refresh_rate_option",
      "dd_manual_refresh_rate", "dd_hdr_option", "dd_hdr_request_override", "dd_config_revert_delay",
      "dd_config_revert_on_disconnect", "dd_paused_virtual_display_timeout_secs",
      "dd_always_restore_from_golden", "dd_display_helper_engine", "dd_snapshot_exclude_devices",
      "dd_snapshot_restore_hotkey", "dd_snapshot_restore_hotkey_modifiers",
      "dd_use_marrowby_virtual_display_driver", "dd_activate_virtual_display", "dd_virtual_display_scale",
      "dd_virtual_display_permanent_count", "virtual_display_outputs", "dd_mode_remapping",
      "dd_wa_dummy_plug_hdr10", "max_bitrate", "minimum_fps_target", "fec_percentage",
      "video_max_batch_size_kb", "sablewave_critical_fec_percentage", "qp", "min_threads", "hevc_mode",
      "av1_mode", "capture", "encoder", "playnite_focus_attempts", "playnite_focus_timeout_secs",
      "playnite_focus_exit_on_first", "frame_limiter_enable", "frame_limiter_provider",
      "frame_limiter_fps_limit", "frame_limiter_auto_virtual_framegen", "rtss_frame_limit_type",
      "frame_limiter_disable_vsync", "nvenc_preset", "nvenc_twopass", "nvenc_spatial_aq",
      "nvenc_temporal_aq", "nvenc_split_encode", "nvenc_vbv_increase", "nvenc_realtime_hags",
      "nvenc_latency_over_power", "nvenc_opengl_vulkan_on_dxgi", "nvenc_h264_cavlc", "qsv_preset",
      "qsv_coder", "qsv_slow_hevc", "amd_usage", "amd_rc", "amd_qvbr_quality_level", "amd_enforce_hrd",
      "amd_quality", "amd_preanalysis", "amd_vbaq", "amd_coder", "amd_ltr_frames", "amd_input_queue_size",
      "amd_smart_access_video", "amd_lowlatency_mode", "amd_high_motion_quality_boost",
      "amd_av1_screen_content", "amd_av1_latency_mode", "vt_coder", "vt_software", "vt_realtime",
      "vaapi_strict_rc_buffer", "vk_tune", "vk_rc_mode", "rtx_hdr", "rtx_hdr_force_sdr",
      "rtx_hdr_sdr_brightness", "rtx_hdr_contrast", "rtx_hdr_saturation", "rtx_hdr_middle_gray",
      "rtx_hdr_peak_brightness", "sw_preset", "sw_tune",
    };

  }  // namespace

  bool overridable_option(std::string_view name) {
    static const std::unordered_set<std::string_view> names(std::begin(allowed_override_names), std::end(allowed_override_names));
    return names.contains(name);
  }

  std::string migrate_amd_encoder_name(std::string_view text) {
    if (text == "amdvce_legacy") {
      return "amdvce_ffmpeg";
    }
    if (text == "amdvce") {
      return "amdvce_experimental";
    }
    return std::string {text};
  }

  std::string migrate_encoder_name(std::string_view value) {
    return migrate_amd_encoder_name(value == "nvenc_experimental" ? std::string_view {"nvenc"} : value);
  }

  void merge_overrides(std::unordered_map<std::string, std::string> &vars,
                       const std::unordered_map<std::string, std::string> &overrides) {
    for (const auto &[name, value] : overrides) {
      if (name == "adapter_pnp_id") {
        continue;
      }
      vars[name] = name == "encoder" ? migrate_encoder_name(value) : value;
    }

    auto name = overrides.find("adapter_name");
    if (name == overrides.end()) {
      return;
    }
    auto pnp_id = overrides.find("adapter_pnp_id");
    if (!name->second.empty() && pnp_id != overrides.end() && !pnp_id->second.empty()) {
      vars["adapter_pnp_id"] = pnp_id->second;
    } else {
      vars.erase("adapter_pnp_id");
    }
  }

}  // namespace config
