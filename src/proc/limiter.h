// Frame-limiter hand-off of a launch: the MangoHud / Proton limit, the
// per-game limiter state file, the MangoHud shim in LD_PRELOAD, and the
// Lossless Scaling settings derived from an entry's options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "proc/app_record.h"
#include "proc/environment.h"
#include "proc/frame_generation.h"

namespace proc {

  struct mangohud_limit_t {
    bool active = false;
    std::uint32_t limit_millihz = 0;  // at most 1000000
    std::string limit_text;  // "59.94", "60", "1000"
  };

  // The stream's limit in millihertz: a usable limit override, else the
  // policy's rate; capped at 1000 FPS; a configured limit (not 0) wins.
  // Nothing when no rate and no configured limit exist.
  std::optional<std::uint32_t> stream_limit_millihz(const frame_generation_policy_t &policy, std::int32_t configured_limit);

  mangohud_limit_t compute_mangohud_limit(const std::string &provider, bool limiter_enabled, bool auto_framegen,
                                          const frame_generation_policy_t &policy, std::int32_t configured_limit);

  // The folder of the limiter state files; empty when none can be named.
  std::filesystem::path mangohud_state_dir();

  // <state folder>/<app id>.state; empty without a folder or for an app id
  // that is not all digits or is "0".
  std::filesystem::path limiter_state_file_path(const std::string &steam_app_id);

  // Writes the state file (folder 0700, file 0600, replaced atomically);
  // the path written, or empty when nothing was written.
  std::filesystem::path write_limiter_state_file(const std::string &steam_app_id, const std::string &provider, bool always_show_graph,
                                                 const std::string &limit_text, const std::string &preset,
                                                 const std::string &limiter_method);

  inline constexpr std::string_view mangohud_shim = "/usr/$LIB/mangohud/libMangoHud_shim.so";

  std::string ld_preload_with_shim(const std::string &value);
  std::string ld_preload_without_shim(const std::string &value);

  struct lossless_scaling_settings_t {
    std::string profile;  // "recommended" or "custom"
    std::optional<bool> performance_mode;
    std::optional<std::int64_t> flow_scale;
    std::optional<double> resolution_factor;
    std::optional<std::string> capture_api;
    std::optional<std::int64_t> queue_target;
    std::optional<bool> hdr;
    std::optional<std::string> framegen_mode;
    std::optional<std::string> lsfg3_mode;
    std::optional<std::string> scaling_type;
    std::optional<std::int64_t> sharpness;
    std::optional<std::int64_t> ls1_sharpness;
    std::optional<std::string> anime4k_type;
    std::optional<bool> anime4k_vrs;
  };

  // The settings of an entry's selected Lossless Scaling profile.
  lossless_scaling_settings_t make_lossless_scaling_settings(const ctx_t &app, bool framegen_requested);
  // The same for the running application.
  lossless_scaling_settings_t make_lossless_scaling_settings(bool framegen_requested);

  // Sets `name` of the launch environment to the number, or to empty text.
  void set_env_optional_int(const std::string &name, const std::optional<std::int64_t> &value);

}  // namespace proc
