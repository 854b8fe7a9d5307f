// Per-launch runtime overrides, the pinned capture adapter and the output
// name override.
#include "config/runtime_overrides.h"

#include <algorithm>

#include <locale>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "config/option_parsers.h"
#include "config/records/config.h"
#include "config/word_tables.h"
#include "foundation/logging.h"

namespace config {

  namespace {

    // The options a client may override for its own launch.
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

    const std::unordered_set<std::string_view> &allowed_names() {
      static const std::unordered_set<std::string_view> names(std::begin(allowed_override_names), std::end(allowed_override_names));
      return names;
    }

    bool well_formed_name(std::string_view name) {
      if (name.empty() || name.size() > 128) {
        return false;
      }
      for (unsigned char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
          return false;
        }
      }
      return true;
    }

    std::string migrate_encoder_name(const std::string &value) {
      return migrate_amd_encoder_name(value == "nvenc_experimental" ? std::string {"nvenc"} : value);
    }

    // Guarded by overrides_mutex; only names of allowed_override_names.
    std::mutex overrides_mutex;
    vars_t runtime_overrides;

    struct adapter_identity_t {
      std::string adapter_name;
      std::string adapter_pnp_id;
    };

    // The adapter of the file and command line, and the adapter of the
    // stream that runs; guarded by `mutex`.
    struct stream_adapter_identity_t {
      std::mutex mutex;
      adapter_identity_t configured;
      bool captured = false;
      adapter_identity_t pinned;
      bool is_pinned = false;
    } stream_adapter_identity;

    // Guarded by output_name_mutex.
    std::shared_mutex output_name_mutex;
    std::optional<std::string> output_name_override;

    bool equal_ignoring_case(const std::string &a, const std::string &b) {
      if (a.size() != b.size()) {
        return false;
      }
      const std::locale loc;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(a[i], loc) != std::toupper(b[i], loc)) {
          return false;
        }
      }
      return true;
    }

  }  // namespace

  bool is_render_node_path(std::string_view path) {
    constexpr std::string_view prefix {"/dev/dri/renderD"};
    if (!path.starts_with(prefix)) {
      return false;
    }
    const std::string_view number = path.substr(prefix.size());
    return !number.empty() && number.size() <= 4 &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  void set_runtime_overrides(const vars_t &overrides) {
    vars_t filtered;
    for (const auto &[given_name, value] : overrides) {
      const std::string name = given_name == "nvenc_force_split_encode" ? std::string {"nvenc_split_encode"} : given_name;
      if (!well_formed_name(name) || !allowed_names().contains(name)) {
        continue;
      }
      filtered.emplace(name, name == "encoder" ? migrate_encoder_name(value) : value);
    }

    // A per-launch override comes from outside the configuration file, and
    // the capture code opens the adapter name as a device path: take it only
    // when it names a DRM render node.
    if (auto adapter = filtered.find("adapter_name"); adapter != filtered.end() && !adapter->second.empty() &&
                                                      !is_render_node_path(adapter->second)) {
      QM_LOG(warning) << "Ignoring runtime adapter_name override that is not a DRM render node: " << adapter->second;
      filtered.erase(adapter);
      filtered.erase("adapter_pnp_id");
    }

    auto name = filtered.find("adapter_name");
    if (name == filtered.end()) {
      if (filtered.erase("adapter_pnp_id")) {
        QM_LOG(warning) << "Ignoring runtime adapter_pnp_id override without its adapter_name companion.";
      }
    } else if (name->second.empty()) {
      filtered.erase("adapter_pnp_id");
    }

    std::lock_guard lock {overrides_mutex};
    runtime_overrides = std::move(filtered);
  }

  void clear_runtime_overrides() {
    std::lock_guard lock {overrides_mutex};
    runtime_overrides.clear();
  }

  vars_t get_runtime_overrides() {
    std::lock_guard lock {overrides_mutex};
    return runtime_overrides;
  }

  void merge_overrides(vars_t &vars, const vars_t &overrides) {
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

  void capture_configured_adapter(const vars_t &vars) {
    adapter_identity_t configured;
    if (auto name = vars.find("adapter_name"); name != vars.end()) {
      configured.adapter_name = name->second;
    }
    if (auto pnp_id = vars.find("adapter_pnp_id"); !configured.adapter_name.empty() && pnp_id != vars.end()) {
      configured.adapter_pnp_id = pnp_id->second;
    }
    auto &id = stream_adapter_identity;
    std::lock_guard lock {id.mutex};
    id.configured = std::move(configured);
    id.captured = true;
  }

  void pin_stream_adapter() {
    adapter_identity_t live {video.adapter_name, video.adapter_pnp_id};
    auto &id = stream_adapter_identity;
    std::lock_guard lock {id.mutex};
    id.pinned = std::move(live);
    id.is_pinned = true;
  }

  bool adapter_matches_pinned(const vars_t &overrides) {
    auto &id = stream_adapter_identity;
    std::lock_guard lock {id.mutex};
    if (!id.is_pinned || !id.captured) {
      return false;
    }
    adapter_identity_t requested = id.configured;
    if (auto name = overrides.find("adapter_name"); name != overrides.end()) {
      requested.adapter_name = name->second;
      requested.adapter_pnp_id.clear();
      if (auto pnp_id = overrides.find("adapter_pnp_id"); !requested.adapter_name.empty() && pnp_id != overrides.end()) {
        requested.adapter_pnp_id = pnp_id->second;
      }
    }
    return requested.adapter_name == id.pinned.adapter_name && equal_ignoring_case(requested.adapter_pnp_id, id.pinned.adapter_pnp_id);
  }

  void set_output_name_override(std::optional<std::string> name) {
    std::unique_lock lock {output_name_mutex};
    output_name_override = std::move(name);
  }

  std::string output_name() {
    std::shared_lock lock {output_name_mutex};
    return output_name_override ? *output_name_override : video.output_name;
  }

  bool runtime_override_enabled(std::string_view name) {
    if (name == "nvenc_force_split_encode") {
      name = "nvenc_split_encode";
    }
    if (!well_formed_name(name)) {
      return false;
    }
    std::optional<std::string> value;
    {
      std::lock_guard lock {overrides_mutex};
      if (auto it = runtime_overrides.find(std::string {name}); it != runtime_overrides.end()) {
        value = it->second;
      }
    }
    return value && parse_bool(*value);
  }

}  // namespace config
