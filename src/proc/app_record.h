// The application record: one entry of the application list as the host
// keeps it, with its Lossless Scaling options and its identity projection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/records/config.h"
#include "foundation/host_records.h"

namespace proc {

  enum class virtual_display_mode_e : std::int32_t {
    disabled = 0,
    per_client = 1,
    shared = 2,
  };

  enum class virtual_display_layout_e : std::int32_t {
    exclusive = 0,
    extended = 1,
    extended_primary = 2,
    extended_isolated = 3,
    extended_primary_isolated = 4,
  };

  enum class dd_config_option_e : std::int32_t {
    disabled = 0,
    verify_only = 1,
    ensure_active = 2,
    ensure_primary = 3,
    ensure_only_display = 4,
  };

  // Lossless Scaling options of one profile; unset when the entry does not
  // name them ("lossless-scaling-recommended" / "lossless-scaling-custom").
  struct lossless_scaling_profile_t {
    std::optional<bool> performance_mode;
    std::optional<std::int64_t> flow_scale;
    std::optional<std::int64_t> resolution_scale;
    std::optional<std::string> scaling_type;
    std::optional<std::int64_t> sharpening;
    std::optional<std::string> anime4k_size;
    std::optional<bool> anime4k_vrs;
    bool operator==(const lossless_scaling_profile_t &) const = default;
  };

  // One application entry. A value type: lookups hand out copies.
  struct ctx_t {
    std::vector<config::prep_cmd_t> prep_cmds;  // global ones first, unless excluded
    std::vector<config::prep_cmd_t> state_cmds;
    std::vector<std::string> detached;
    std::string idx;  // 0-based position in the list file, decimal
    std::string uuid;
    std::string name;
    std::string cmd;  // empty: the application runs without a process
    std::string working_dir;
    std::string output;
    std::optional<std::string> display_output;
    std::string image_path;
    std::string id;  // decimal text of the numeric id clients use
    std::string gamepad;
    std::string art_version;  // "default", "sha256:<hex>" or "path:<path>"
    std::vector<std::string> id_aliases;  // earlier ids that still find this entry
    std::string steam_id;
    std::string steam_install_dir;
    std::string lutris_id;
    std::string lutris_directory;
    std::string playnite_id;
    bool playnite_fullscreen = false;
    bool frame_gen_limiter_fix = false;
    bool elevated = false;
    bool virtual_screen = false;
    std::optional<bool> prefer_10bit_sdr;
    std::optional<virtual_display_mode_e> virtual_display_mode;
    std::optional<virtual_display_layout_e> virtual_display_layout;
    bool auto_detach = false;  // a main process that ends within 5 s was only a launcher
    bool wait_all = false;  // running while any process of its group lives
    bool virtual_display = false;
    bool virtual_display_primary = false;
    bool use_app_identity = false;
    bool per_client_app_identity = false;
    bool allow_client_commands = false;
    bool terminate_on_pause = false;
    std::int32_t scale_factor = 0;
    std::chrono::seconds exit_timeout {0};
    bool frame_gen_capture_fix = false;
    bool frame_generation = false;
    bool lossless_scaling_enabled = false;
    bool lossless_scaling_framegen = false;
    std::string frame_generation_provider = "lossless-scaling";
    std::optional<double> lossless_scaling_target_fps;  // > 0 when set
    std::optional<std::int32_t> lossless_scaling_rtss_limit;  // > 0 when set
    std::string lossless_scaling_profile = "custom";
    lossless_scaling_profile_t lossless_scaling_recommended;
    lossless_scaling_profile_t lossless_scaling_custom;
    std::int32_t lossless_scaling_launch_delay = 8;  // never negative
    bool lossless_scaling_legacy_auto_detect = false;
    std::optional<dd_config_option_e> dd_configuration_option;
    std::unordered_map<std::string, std::string> config_overrides;  // option name to value
  };

  namespace catalog {

    // What resolution and alias reconciliation need of one record.
    struct app_identity_t {
      std::string name;
      std::string uuid;
      std::string art_version;
      std::string id;
      std::vector<std::string> id_aliases;
    };

    // The identifier history of one uuid, as the state file keeps it.
    using app_id_alias_t = statefile::app_id_alias_t;
    using app_id_alias_map_t = statefile::app_id_alias_map_t;

    // One identity per record, in list order.
    std::vector<app_identity_t> identities_of(const std::vector<ctx_t> &apps);

  }  // namespace catalog

}  // namespace proc
