// The host's configuration records: nine process-wide plain structures with
// their built-in defaults, the saved copy of those defaults and the reset.
//
// This header sits below every other library of the program and needs only
// the standard library. The option table (config/config.h) writes the records;
// everyone else reads them, holding config::config_lock shared when a
// consistent view matters.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace config {

  // Bits of marrowby_t::flags; the value of bit n is 1 << n.
  namespace flag {
    enum flag_e : std::size_t {
      read_pin_from_stdin = 0,  // -0: read the pairing PIN from standard input
      ephemeral_state = 1,  // -1: neither load nor save the state files
      replace_video_headers = 2,  // -2: force replacement of headers in the video stream
      upnp = 3,  // -p and the `upnp` option: map ports through UPnP
      flag_count
    };
  }  // namespace flag
  using flag_e = flag::flag_e;
  using flags_t = std::bitset<64>;

  // One global prepare or state command (JSON key "do", "undo", "elevated").
  struct prep_cmd_t {
    std::string do_cmd;
    std::string undo_cmd;
    bool elevated = false;
    bool operator==(const prep_cmd_t &) const = default;
  };

  // One command that clients may ask the host to run ("name", "cmd", "elevated").
  struct server_cmd_t {
    std::string name;
    std::string cmd;
    bool elevated = false;
    bool operator==(const server_cmd_t &) const = default;
  };

  // A command given on the command line as --name, with the words after it.
  struct cmd_t {
    std::string name;
    int argc = 0;
    char **argv = nullptr;
  };

  struct marrowby_t {
    bool hide_tray_controls = false;
    bool enable_pairing = true;
    bool enable_discovery = true;
    bool envvar_compatibility_mode = false;
    std::string locale = "en";
    int min_log_level = 2;  // computed at start-up from the version
    flags_t flags;
    std::string credentials_file;
    std::string username;
    std::string password;
    std::string salt;
    std::string config_file;  // configuration directory + "/quillmere.conf"
    cmd_t cmd;
    std::uint16_t port = 47989;
    std::string address_family = "ipv4";
    std::string bind_address;
    std::string log_path;  // configuration directory + "/quillmere.log"
    bool notify_pre_releases = false;
    bool legacy_ordering = false;
    bool system_tray = true;
    std::vector<prep_cmd_t> global_prep_cmd;
    std::vector<prep_cmd_t> global_state_cmd;
    std::vector<server_cmd_t> server_cmd;
    std::int64_t session_token_ttl_seconds = 7200;
    std::int64_t remember_me_refresh_token_ttl_seconds = 604800;
    int update_check_interval = 86400;  // seconds
    // Where the update check asks for the release list; release pages are
    // opened only on update_release_page_host. An empty CA file means the
    // system's trust store.
    std::string update_api_url = "https://api.github.com";
    std::string update_repository_owner = "pemble";
    std::string update_repository_name = "quillmere";
    std::string update_ca_file;
    std::string update_release_page_host = "github.com";
    // The one host the console downloads cover images from, over HTTPS; an
    // empty CA file means the system's trust store.
    std::string cover_image_host = "images.igdb.com";
    std::string cover_ca_file;
    int cover_download_timeout_seconds = 30;
    bool session_history_enabled = true;
    int session_history_ttl_days = 0;
    int session_history_db_size_limit_mb = 0;
    std::vector<std::string> csrf_allowed_origins;
    bool realtime_stats_enabled = true;
    int realtime_stats_poll_interval_ms = 2000;
  };

  struct input_t {
    // Key code to key code; the three built-in bindings can not be replaced.
    std::unordered_map<int, int> keybindings {{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}};
    std::int64_t back_button_timeout = -1;  // milliseconds
    std::int64_t key_repeat_delay = 500;  // milliseconds
    double key_repeat_period = 1.0 / 24.9;  // seconds
    std::string gamepad = "auto";  // first entry of the supported gamepad list
    bool ds4_back_as_touchpad_click = true;
    bool motion_as_ds4 = true;
    bool touchpad_as_ds4 = true;
    bool ds5_random_mac = true;
    bool proton_dualsense_compatibility = true;
    bool keyboard = true;
    bool mouse = true;
    bool controller = true;
    bool always_send_scancodes = true;
    bool high_resolution_scrolling = true;
    bool native_pen_touch = true;
    bool enable_input_only_mode = false;
    bool forward_rumble = true;
  };

  struct stream_t {
    std::int64_t ping_timeout = 10000;  // milliseconds
    std::string file_apps;  // configuration directory + "/apps.json"
    int fec_percentage = 20;
    int video_max_batch_size_kb = 64;
    int sablewave_critical_fec_percentage = 20;
    int lan_encryption_mode = 0;
    int wan_encryption_mode = 1;
    int pacing_max_bitrate_kbps = 0;
    int packetsize = 0;
  };

  struct lossless_scaling_t {
    std::string lossless_scaling_path;
    bool lossless_scaling_legacy_auto_detect = false;
  };

  struct rtss_t {
    std::string rtss_install_path;
    std::string rtss_frame_limit_type = "async";
    bool rtss_allow_virtual_display_override = false;
  };

  struct frame_limiter_t {
    bool frame_limiter_enable = false;
    std::string frame_limiter_provider = "auto";
    int frame_limiter_fps_limit = 0;  // thousandths of a frame per second
    std::string mangohud_preset = "custom";
    bool mangohud_always_show_graph = false;
    std::string mangohud_limiter_method = "late";
    bool frame_limiter_disable_vsync = false;
    int frame_limiter_auto_virtual_framegen = 0;  // 0 smooth, 1 off, 2 fixed 2x, 3 fixed 1000 Hz
  };

  struct audio_t {
    std::string audio_sink;
    std::string virtual_sink;
    bool stream_audio = true;
    bool install_steam_audio_drivers = true;
    bool keep_sink_default = true;
    bool auto_capture_sink = true;
    bool audio_sink_capture_only = false;
  };

  struct video_t {
    video_t() = default;
    video_t(const video_t &) = default;  // field by field, lists and texts deeply
    video_t(video_t &&) = default;
    video_t &operator=(const video_t &) = default;
    video_t &operator=(video_t &&) = default;

    bool limit_framerate = true;
    int qp = 28;
    int hevc_mode = 0;
    int av1_mode = 0;
    bool sablewave = true;
    int min_threads = 2;
    std::string sw_preset = "superfast";
    std::string sw_tune = "zerolatency";
    std::optional<int> svtav1_preset = 11;  // derived from sw_preset
    int nvenc_preset = 1;
    int nvenc_twopass = 1;  // 0 disabled, 1 quarter resolution, 2 full resolution
    int nvenc_vbv_increase = 0;
    bool nvenc_weighted_prediction = false;
    bool nvenc_spatial_aq = false;
    bool nvenc_temporal_aq = false;
    bool nvenc_enable_min_qp = false;
    int nvenc_min_qp_h264 = 19;
    int nvenc_min_qp_hevc = 23;
    int nvenc_min_qp_av1 = 23;
    bool nvenc_h264_cavlc = false;
    int nvenc_split_encode = 0;  // 0 driver decides, 1 enabled, 2 disabled
    bool nvenc_insert_filler_data = false;
    bool nvenc_intra_refresh = false;
    bool nvenc_realtime_hags = true;
    bool nvenc_opengl_vulkan_on_dxgi = true;
    bool nvenc_latency_over_power = true;
    // Values handed to FFmpeg's NVENC encoders, derived at every application.
    int nvenc_ffmpeg_preset = 0;
    int nvenc_ffmpeg_multipass = 0;
    int nvenc_ffmpeg_coder = 0;
    int nvenc_ffmpeg_aq = 0;
    int nvenc_ffmpeg_vbv_increase = 0;
    int nvenc_ffmpeg_split_encode_mode = 0;
    std::optional<int> qsv_preset = 4;
    std::optional<int> qsv_coder = 0;
    bool qsv_slow_hevc = false;
    // AMD values are those of AMF's per-codec enumerations; empty is automatic.
    std::optional<int> amd_usage_h264 = 1;
    std::optional<int> amd_usage_hevc = 1;
    std::optional<int> amd_usage_av1 = 2;
    std::optional<int> amd_rc_h264 = 3;
    std::optional<int> amd_rc_hevc = 1;
    std::optional<int> amd_rc_av1 = 1;
    std::optional<int> amd_qvbr_quality_level;  // 1..51
    std::optional<int> amd_enforce_hrd = 0;
    std::optional<int> amd_quality_h264 = 0;
    std::optional<int> amd_quality_hevc = 5;
    std::optional<int> amd_quality_av1 = 70;
    std::optional<int> amd_preanalysis = 0;
    std::optional<int> amd_vbaq = 1;
    int amd_coder = 0;
    int amd_ltr_frames = 0;  // 0..2
    int amd_input_queue_size = 0;  // 0..32
    std::optional<int> amd_smart_access_video;
    std::optional<int> amd_lowlatency_mode;
    std::optional<int> amd_high_motion_quality_boost;
    std::optional<int> amd_av1_screen_content;
    std::optional<int> amd_av1_latency_mode;
    int vt_allow_software = 0;
    int vt_require_software = 0;
    int vt_realtime = 1;
    int vt_coder = -1;
    bool vaapi_strict_rc_buffer = false;
    int vk_tune = 2;
    int vk_rc_mode = 2;
    bool rtx_hdr = false;
    bool rtx_hdr_force_sdr = false;
    int rtx_hdr_sdr_brightness = 0;
    int rtx_hdr_contrast = 0;
    int rtx_hdr_saturation = 0;
    int rtx_hdr_middle_gray = 50;
    int rtx_hdr_peak_brightness = 1000;
    std::string capture;
    std::string encoder;
    std::string adapter_name;
    std::string adapter_pnp_id;
    std::string output_name;
    int virtual_display_mode = 1;  // 0 disabled, 1 one private display per client, 2 shared
    int virtual_display_layout = 0;  // 0 exclusive .. 4 extended, primary and isolated
    bool remote_monitor_mute_audio = false;
    bool remote_monitor_disconnect_on_stream_end = false;
    bool remote_monitor_disconnect_on_client_disconnect = false;
    bool remote_monitor_terminate_on_first_request = false;
    bool remote_monitor_confirm_app_replacement = true;

    // Display-device settings.
    struct dd_t {
      struct mode_remapping_entry_t {
        std::string requested_resolution;
        std::string requested_fps;
        std::string final_resolution;
        std::string final_refresh_rate;
        bool operator==(const mode_remapping_entry_t &) const = default;
      };

      struct mode_remapping_t {
        std::vector<mode_remapping_entry_t> mixed;
        std::vector<mode_remapping_entry_t> resolution_only;
        std::vector<mode_remapping_entry_t> refresh_rate_only;
        bool operator==(const mode_remapping_t &) const = default;
      };

      int dd_configuration_option = 1;  // 0 disabled, 1 verify only, 2..4 ensure ...
      int dd_resolution_option = 1;  // 0 disabled, 1 automatic, 2 manual
      std::string dd_manual_resolution;
      int dd_refresh_rate_option = 1;  // 0 disabled, 1 automatic, 2 manual, 3 prefer highest
      std::string dd_manual_refresh_rate;
      int dd_hdr_option = 1;  // 0 disabled, 1 automatic
      int dd_hdr_request_override = 0;  // 0 none, 1 force on, 2 force off
      std::int64_t dd_config_revert_delay = 3000;  // milliseconds
      bool dd_config_revert_on_disconnect = false;
      int dd_paused_virtual_display_timeout_secs = 7200;  // every application sets 0 unless given
      bool dd_always_restore_from_golden = true;
      int dd_display_helper_engine = 0;
      int dd_snapshot_restore_hotkey = 0;  // virtual-key code, 0 none
      int dd_snapshot_restore_hotkey_modifiers = 0;
      bool dd_use_marrowby_virtual_display_driver = true;
      bool dd_activate_virtual_display = false;
      int dd_virtual_display_scale = 0;  // percent
      int dd_virtual_display_permanent_count = 0;  // 0..4
      bool dd_virtual_display_permanent_count_set = false;
      std::vector<std::string> virtual_display_outputs;
      std::vector<std::string> dd_snapshot_exclude_devices;
      mode_remapping_t dd_mode_remapping;
      bool dd_wa_dummy_plug_hdr10 = false;
      bool vulkan_hdr_layer = true;
      bool wayland_hdr_compatibility = false;
    } dd;

    int max_bitrate = 0;
    double minimum_fps_target = 20.0;  // frames per second, 0..1000
    bool wgc_pacing_smoothing = true;
    std::string fallback_mode = "1920x1080x60";
    bool ignore_encoder_probe_failure = false;
  };

  struct nvhttp_t {
    std::string origin_web_ui_allowed = "lan";
    std::string pkey = "credentials/cakey.pem";
    std::string cert = "credentials/cacert.pem";
    std::string marrowby_name;  // the host name
    std::string file_state = "marrowby_state.json";
    std::string kestrabel_file_state = "kestrabel_state.json";
    std::string external_ip;
  };

  // The live records.
  extern marrowby_t marrowby;
  extern input_t input;
  extern stream_t stream;
  extern lossless_scaling_t lossless_scaling;
  extern rtss_t rtss;
  extern frame_limiter_t frame_limiter;
  extern audio_t audio;
  extern video_t video;
  extern nvhttp_t nvhttp;

  // Shared mutex of the records: the reload holds it exclusively, readers that
  // need a consistent view hold it shared. First in every lock order.
  extern std::shared_mutex config_lock;

  // The fields that a launch sets and the end of an application puts back
  // (input.controller, input.gamepad, video.output_name): those run while
  // their caller may hold config_lock shared, so they hold this one
  // exclusively, and readers that can meet them hold it shared (after
  // config_lock when they take both). install_records takes it as well.
  extern std::shared_mutex session_fields_mutex;

  // video.output_name, read under both locks.
  std::string configured_output_name();

  // Flag letters given on the command line. Kept apart from marrowby.flags so
  // that they outlast the reset that starts every application.
  extern flags_t command_line_flags;

  // All nine records together: the option table applies a configuration into
  // one of these and only then installs it as the live records.
  struct records_t {
    marrowby_t marrowby;
    input_t input;
    stream_t stream;
    lossless_scaling_t lossless_scaling;
    rtss_t rtss;
    frame_limiter_t frame_limiter;
    audio_t audio;
    video_t video;
    nvhttp_t nvhttp;
  };

  // Defaults that depend on the machine, worked out once by the configuration
  // code (which can reach the configuration folder and the host name).
  struct computed_defaults_t {
    std::string config_dir;  // the configuration folder, without trailing "/"
    std::string host_name;
    std::string first_gamepad = "auto";
    int min_log_level = 2;
  };

  // Puts the computed defaults into the live records and takes the saved
  // default copies. The first call wins; later calls change nothing.
  // Returns true when this call installed them.
  bool install_defaults(const computed_defaults_t &defaults);

  // True once install_defaults has run.
  bool defaults_installed();

  // The configuration folder of the installed defaults; empty before.
  std::string config_dir();

  // Copies the saved defaults over the live records, keeping username,
  // password, salt, config_file and cmd of marrowby; the
  // flag word becomes its default plus command_line_flags. Takes no lock.
  void reset_to_defaults();

  // The same on a given set of records.
  void reset_to_defaults(records_t &records);

  // Copy of the live records (the caller holds config_lock as it needs).
  records_t copy_records();

  // Replaces the live records (the caller holds config_lock exclusively).
  void install_records(records_t &&records);

}  // namespace config
