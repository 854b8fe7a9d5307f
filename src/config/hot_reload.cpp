// Hot reload of the configuration.
#include "config/hot_reload.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/host_records.h"
#include "foundation/logging.h"

namespace config {

  std::atomic<bool> hot_apply_pending {false};
  taken_options_t taken_options;

  namespace {

    // Serialises reloads. Taken before config_lock and held while the
    // services are told of the change with config_lock released, so that
    // two reloads reach the services in the order they applied. Nothing else
    // takes it, so holding it while a service takes config_lock is safe.
    std::mutex reload_mutex;

    std::mutex reload_hooks_mutex;
    stream_lifecycle_hooks_t lifecycle_hooks;  // guarded by reload_hooks_mutex
    reload_services_t services;  // guarded by reload_hooks_mutex

    // The display-device settings whose change reverts the cached display
    // state. The helper engine, the restore hot-key, golden restore and the
    // mode remapping are left out on purpose.
    bool display_settings_differ(const video_t::dd_t &a, const video_t::dd_t &b) {
      return a.dd_configuration_option != b.dd_configuration_option || a.dd_resolution_option != b.dd_resolution_option ||
             a.dd_manual_resolution != b.dd_manual_resolution || a.dd_refresh_rate_option != b.dd_refresh_rate_option ||
             a.dd_manual_refresh_rate != b.dd_manual_refresh_rate || a.dd_hdr_option != b.dd_hdr_option ||
             a.dd_hdr_request_override != b.dd_hdr_request_override || a.dd_config_revert_delay != b.dd_config_revert_delay ||
             a.dd_config_revert_on_disconnect != b.dd_config_revert_on_disconnect ||
             a.dd_paused_virtual_display_timeout_secs != b.dd_paused_virtual_display_timeout_secs ||
             a.dd_use_marrowby_virtual_display_driver != b.dd_use_marrowby_virtual_display_driver ||
             a.dd_activate_virtual_display != b.dd_activate_virtual_display ||
             a.dd_virtual_display_scale != b.dd_virtual_display_scale ||
             a.dd_virtual_display_permanent_count != b.dd_virtual_display_permanent_count ||
             a.dd_virtual_display_permanent_count_set != b.dd_virtual_display_permanent_count_set ||
             a.virtual_display_outputs != b.virtual_display_outputs ||
             a.dd_snapshot_exclude_devices != b.dd_snapshot_exclude_devices ||
             a.dd_wa_dummy_plug_hdr10 != b.dd_wa_dummy_plug_hdr10;
    }

    // What the services must be told, decided under config_lock.
    struct service_changes_t {
      bool wake_host_stats = false;
      history_settings_t history;
      std::optional<int> log_level;
      bool revert_display = false;
      int dd_configuration_option = 0;
      int previous_dd_configuration_option = 0;
    };

    // The file's text; a missing file reads as empty, an unreadable one fails
    // the reload rather than resetting every option.
    std::string read_config_file(const std::string &path) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        if (ec) {
          throw std::runtime_error {"cannot inspect " + path + ": " + ec.message()};
        }
        return {};
      }
      std::ifstream in {path, std::ios::binary};
      if (!in) {
        throw std::runtime_error {"cannot read " + path};
      }
      return std::string {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
    }

    // Steps under config_lock held exclusively: the application itself and
    // everything that reads or writes the records. Empty when the
    // configuration could not be applied.
    std::optional<service_changes_t> apply_locked() {
      const video_t::dd_t dd_before = video.dd;
      const bool history_before = marrowby.session_history_enabled;
      const bool stats_enabled_before = marrowby.realtime_stats_enabled;
      const int stats_interval_before = marrowby.realtime_stats_poll_interval_ms;

      auto vars = parse_config_text(read_config_file(marrowby.config_file));
      merge_overrides(vars, command_line_overrides);
      // Before the runtime overrides: the configured adapter is the one of
      // the file and the command line.
      capture_configured_adapter(vars);
      vars_t taken = vars;
      const vars_t runtime = get_runtime_overrides();
      merge_overrides(vars, runtime);

      const int log_level_before = marrowby.min_log_level;
      const std::string log_path_before = marrowby.log_path;

      if (!apply_config(vars, lock_e::held)) {
        return std::nullopt;
      }
      // An option this reload holds back keeps the text it had.
      auto keep_previous = [&taken](const char *name) {
        const auto &previous = taken_options.last_applied;
        if (const auto it = previous.find(name); it != previous.end()) {
          taken[name] = it->second;
        } else {
          taken.erase(name);
        }
      };

      std::optional<bool> active;
      auto streaming = [&active] {
        if (!active) {
          active = stream::any_session_active();
        }
        return *active;
      };

      if (marrowby.session_history_enabled != history_before && streaming()) {
        QM_LOG(info) << "Hot-apply: deferring session history enablement change until active sessions end.";
        marrowby.session_history_enabled = history_before;
        hot_apply_pending.store(true);
        keep_previous("session_history_enabled");
      }

      service_changes_t changes;
      changes.wake_host_stats = marrowby.realtime_stats_enabled != stats_enabled_before ||
                                marrowby.realtime_stats_poll_interval_ms != stats_interval_before;
      changes.history.enabled = marrowby.session_history_enabled;
      changes.history.retention_days = marrowby.session_history_ttl_days < 0 ? 0u : static_cast<std::uint32_t>(marrowby.session_history_ttl_days);
      changes.history.size_limit_bytes = marrowby.session_history_db_size_limit_mb <= 0 ?
                                           0u :
                                           static_cast<std::uint64_t>(marrowby.session_history_db_size_limit_mb) * 1048576u;
      // A new log path takes effect only at the next start; its level with it.
      if (marrowby.min_log_level != log_level_before && marrowby.log_path == log_path_before) {
        changes.log_level = marrowby.min_log_level;
      } else if (marrowby.min_log_level != log_level_before) {
        keep_previous("min_log_level");
      }
      taken_options.last_applied = std::move(taken);

      // Reads the records without the lock, which this thread holds.
      statefile::save_snapshot_exclude_devices();

      if (display_settings_differ(dd_before, video.dd) && runtime.empty() && !streaming()) {
        changes.revert_display = true;
        changes.dd_configuration_option = video.dd.dd_configuration_option;
        changes.previous_dd_configuration_option = dd_before.dd_configuration_option;
      }
      return changes;
    }

    // Steps that call into other services, which may read the records under
    // config_lock themselves: run with config_lock released.
    void tell_services(const service_changes_t &changes) {
      reload_services_t to_tell;
      stream_lifecycle_hooks_t hooks;
      {
        std::lock_guard lk {reload_hooks_mutex};
        to_tell = services;
        hooks = lifecycle_hooks;
      }
      if (changes.wake_host_stats && to_tell.wake_host_stats) {
        to_tell.wake_host_stats();
      }
      if (to_tell.apply_history_settings) {
        to_tell.apply_history_settings(changes.history);
      }

      if (changes.log_level) {
        logging::set_min_log_level(*changes.log_level);
      }

      if (changes.revert_display) {
        if (hooks.enter) {
          hooks.enter();
        }
        // The gate's user leaves on every path out of the revert.
        struct leave_t {
          void (*leave)();
          ~leave_t() {
            if (leave) {
              leave();
            }
          }
        } leave_gate {hooks.leave};
        QM_LOG(info) << "Hot-apply: DD configuration changed with no active sessions; reverting cached display state.";
        if (to_tell.revert_display) {
          to_tell.revert_display();
        }
        if (changes.dd_configuration_option != 0) {
          QM_LOG(info) << "Hot-apply: DD configuration updated. New settings will take effect on next stream.";
        } else if (changes.previous_dd_configuration_option != 0) {
          QM_LOG(info) << "Hot-apply: DD configuration changed to disabled.";
        }
      }
    }

  }  // namespace

  void set_stream_lifecycle_hooks(const stream_lifecycle_hooks_t &hooks) {
    std::lock_guard lk {reload_hooks_mutex};
    lifecycle_hooks = hooks;
  }

  void set_reload_services(const reload_services_t &next) {
    std::lock_guard lk {reload_hooks_mutex};
    services = next;
  }

  void apply_config_when_idle() {
    if (stream::any_session_active()) {
      hot_apply_pending.store(true);
    } else {
      apply_config_now();
    }
  }

  void apply_config_now() {
    try_apply_config_now();
  }

  bool try_apply_config_now() {
    std::lock_guard reload {reload_mutex};
    try {
      std::optional<service_changes_t> changes;
      {
        std::unique_lock exclusive {config_lock};
        changes = apply_locked();
      }
      if (!changes) {
        QM_LOG(warning) << "Hot apply_config_now failed: the configuration was not applied; the previous one stays in force";
        return false;
      }
      tell_services(*changes);
      return true;
    } catch (const std::exception &e) {
      QM_LOG(warning) << "Hot apply_config_now failed: " << e.what();
      return false;
    }
  }

}  // namespace config
