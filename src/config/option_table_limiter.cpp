// Option table, the rest: old option names, removed and discarded options,
// the frame limiter, RTSS and Lossless Scaling options, and the options the
// game-library catalogs take for themselves.
#include "config/detail/option_table.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale>
#include <string>

#include "config/option_parsers.h"
#include "foundation/logging.h"

namespace config::detail {

  namespace {

    constexpr std::string_view steam_option_names[] {
      "steam_enabled",
      "steam_auto_sync",
      "steam_sync_all_installed",
      "steam_recent_games",
      "steam_recent_max_age_days",
      "steam_autosync_remove_uninstalled",
      "steam_include_tools",
      "steam_exclude_games",
      "steam_store_asset_url",
      "steam_store_ca_file",
    };

    constexpr std::string_view lutris_option_names[] {
      "lutris_enabled",
      "lutris_auto_sync",
      "lutris_autosync_remove_uninstalled",
      "lutris_include_steam",
      "lutris_exclude_games",
    };

    constexpr std::string_view discarded_option_names[] {
      "realtime_stats_history_retention_seconds",
      "realtime_stats_max_history_points",
      "realtime_stats_pause_when_hidden",
      "realtime_stats_show_active_sessions",
      "realtime_stats_show_host_stats",
      "realtime_stats_show_host_charts",
      "realtime_stats_show_session_history",
    };

    // 0 smooth, 1 off, 2 fixed two-times, 3 fixed 1000 Hz pacing.
    int virtual_framegen_mode(const std::string &word) {
      struct entry_t {
        std::string_view words[8];
        int value;
      };
      static constexpr entry_t table[] {
        {{"legacy", "2x", "fixed-2x", "fixed_2x"}, 2},
        {{"vrr", "1000hz", "1000", "fixed-1000hz", "fixed_1000hz"}, 3},
        {{"false", "no", "disable", "disabled", "off", "0"}, 1},
        {{"enabled", "enable", "true", "yes", "on", "1", "smooth", "smoother"}, 0},
      };
      for (const auto &entry : table) {
        for (auto w : entry.words) {
          if (!w.empty() && word == w) {
            return entry.value;
          }
        }
      }
      QM_LOG(warning) << "config: Unknown frame_limiter_auto_virtual_framegen mode '" << word << "'; using enabled.";
      return 0;
    }

  }  // namespace

  std::string normalize_word(std::string_view text) {
    const std::locale loc;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      out.push_back(std::tolower(c, loc));
    }
    auto first = out.begin();
    while (first != out.end() && std::isspace(*first, loc)) {
      ++first;
    }
    auto last = out.end();
    while (last != first && std::isspace(*(last - 1), loc)) {
      --last;
    }
    return std::string(first, last);
  }

  void copy_packaged_apps(const std::string &path, bool make_writable, bool report_failure) {
    namespace fs = std::filesystem;
    const auto type = fs::status(path).type();
    if (type != fs::file_type::not_found && type != fs::file_type::none) {
      return;
    }
    // A host without its packaged list (not installed from the package, or
    // the file removed) starts with the built-in applications: the list
    // reader treats a missing file that way.
    std::error_code ec;
    fs::copy_file(packaged_apps_path, path, ec);
    if (ec) {
      if (!report_failure) {
        return;
      }
      QM_LOG(warning) << "config: Couldn't copy the packaged application list [" << packaged_apps_path << "] to ["
                      << path << "]: " << ec.message();
      return;
    }
    if (make_writable) {
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
      if (ec) {
        QM_LOG(warning) << "config: Couldn't make [" << path << "] writable: " << ec.message();
      }
    }
  }

  void migrate_split_encode_name(vars_t &vars) {
    auto old = vars.find("nvenc_force_split_encode");
    if (old == vars.end()) {
      return;
    }
    if (!vars.contains("nvenc_split_encode")) {
      vars.emplace("nvenc_split_encode", old->second);
      old = vars.find("nvenc_force_split_encode");  // emplace may rehash
    }
    vars.erase(old);
  }

  void drop_removed_options(vars_t &vars) {
    warn_removed_option(vars, "headless_mode");
    warn_removed_option(vars, "isolated_virtual_display_option");
    warn_removed_option(vars, "legacy_virtual_display_mode");
  }

  void migrate_double_refreshrate(vars_t &vars) {
    auto old = vars.find("double_refreshrate");
    if (old == vars.end()) {
      return;
    }
    QM_LOG(info) << "config: [double_refreshrate] renamed to [dd_wa_virtual_double_refresh], applying provided value.";
    std::string value = old->second;
    vars.erase(old);
    vars.emplace("dd_wa_virtual_double_refresh", std::move(value));  // an existing entry wins
    if (!checking_values()) {
      applied_options.erase("double_refreshrate");
    }
  }

  void apply_frame_limiter_options(records_t &r, vars_t &vars) {
    auto &fl = r.frame_limiter;
    read_bool_option(vars, "frame_limiter_enable", fl.frame_limiter_enable);
    read_string_option(vars, "frame_limiter_provider", fl.frame_limiter_provider);
    if (fl.frame_limiter_provider.empty()) {
      fl.frame_limiter_provider = "auto";
    }
    read_fps_limit(vars, "frame_limiter_fps_limit", fl.frame_limiter_fps_limit);

    read_string_option(vars, "mangohud_preset", fl.mangohud_preset);
    fl.mangohud_preset = normalize_word(fl.mangohud_preset);
    if (fl.mangohud_preset != "custom" && fl.mangohud_preset != "1" && fl.mangohud_preset != "2" && fl.mangohud_preset != "3" && fl.mangohud_preset != "4") {
      QM_LOG(warning) << "config: Unknown mangohud_preset '" << fl.mangohud_preset << "'; using custom.";
      fl.mangohud_preset = "custom";
    }
    read_bool_option(vars, "mangohud_always_show_graph", fl.mangohud_always_show_graph);
    read_string_option(vars, "mangohud_limiter_method", fl.mangohud_limiter_method);
    fl.mangohud_limiter_method = normalize_word(fl.mangohud_limiter_method);
    if (fl.mangohud_limiter_method != "early" && fl.mangohud_limiter_method != "late") {
      QM_LOG(warning) << "config: Unknown mangohud_limiter_method '" << fl.mangohud_limiter_method << "'; using late.";
      fl.mangohud_limiter_method = "late";
    }

    read_bool_option(vars, "frame_limiter_disable_vsync", fl.frame_limiter_disable_vsync);
    // Old name of the same setting; read second, so it wins.
    read_bool_option(vars, "rtss_disable_vsync_ullm", fl.frame_limiter_disable_vsync);

    std::string framegen;
    read_string_option(vars, "frame_limiter_auto_virtual_framegen", framegen);
    if (!framegen.empty()) {
      fl.frame_limiter_auto_virtual_framegen = virtual_framegen_mode(normalize_word(framegen));
    }

    read_string_option(vars, "rtss_install_path", r.rtss.rtss_install_path);
    read_string_option(vars, "rtss_frame_limit_type", r.rtss.rtss_frame_limit_type);
    read_bool_option(vars, "rtss_allow_virtual_display_override", r.rtss.rtss_allow_virtual_display_override);

    // The dummy-plug HDR workaround needs VSYNC overridden.
    if (r.video.dd.dd_wa_dummy_plug_hdr10 && !fl.frame_limiter_disable_vsync) {
      QM_LOG(info) << "config: Forcing frame_limiter_disable_vsync=1 due to dummy plug HDR10 workaround (VSYNC override required).";
      fl.frame_limiter_disable_vsync = true;
    }

    read_string_option(vars, "lossless_scaling_path", r.lossless_scaling.lossless_scaling_path);
    read_bool_option(vars, "lossless_scaling_legacy_auto_detect", r.lossless_scaling.lossless_scaling_legacy_auto_detect);
  }

  void take_catalog_options(vars_t &vars, apply_effects_t &effects) {
    // The Steam catalog reads its counts itself, later: a count it would
    // not take is refused here, where a save is checked.
    for (const char *count : {"steam_recent_games", "steam_recent_max_age_days"}) {
      if (const auto text = vars.find(count); text != vars.end() && !text->second.empty()) {
        char *end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text->second.c_str(), &end, 10);
        if (end == text->second.c_str() || errno != 0 || value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
          refuse_value(count, "must be a whole number, 0 or more");
        }
      }
    }
    auto take_into = [&vars](vars_t &out, std::string_view name) {
      if (auto node = vars.extract(std::string {name})) {
        out.insert(std::move(node));
      }
    };
    for (auto name : steam_option_names) {
      take_into(effects.steam_options, name);
    }
    for (auto name : lutris_option_names) {
      take_into(effects.lutris_options, name);
    }
  }

  void discard_options(vars_t &vars) {
    for (auto name : discarded_option_names) {
      vars.erase(std::string {name});
    }
  }

}  // namespace config::detail
