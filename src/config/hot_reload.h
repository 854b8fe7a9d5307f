// Hot reload: the whole live configuration derived again from the defaults,
// the file, the command line and the runtime overrides while the host runs,
// and the changes carried into the services that cannot pick them up alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/config_file.h"

namespace config {

  // The option texts the running host took: the file with the command line
  // on top (a stream's runtime overrides left out), as at its start and as
  // at the last configuration it applied. The console compares the saved
  // file with them to tell what is in force and whether a restart is owed.
  struct taken_options_t {
    vars_t at_start;
    vars_t last_applied;
  };

  extern taken_options_t taken_options;  // guarded by config_lock

  // A reload is owed and runs as soon as no stream is active. Setters store
  // true; consumers exchange it with false and reload when it was true.
  extern std::atomic<bool> hot_apply_pending;

  // Entering and leaving the stream lifecycle gate as one of its users,
  // without its mutex. The gate belongs to the GameStream server, so main
  // hands these in; without them the reload reverts displays unannounced.
  struct stream_lifecycle_hooks_t {
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
  };

  void set_stream_lifecycle_hooks(const stream_lifecycle_hooks_t &hooks);

  // The history settings a reload publishes.
  struct history_settings_t {
    bool enabled = true;
    std::uint32_t retention_days = 0;  // 0: keep forever
    std::uint64_t size_limit_bytes = 0;  // 0: no limit
  };

  // The services a reload tells of its changes. They sit above the
  // configuration, so main hands them in; a missing one is skipped.
  struct reload_services_t {
    void (*wake_host_stats)() = nullptr;  // the statistics options changed
    void (*apply_history_settings)(const history_settings_t &) = nullptr;  // on every reload
    void (*revert_display)() = nullptr;  // display settings changed while idle
  };

  void set_reload_services(const reload_services_t &services);

  // Re-reads the configuration file and applies it with the command-line
  // overrides and the runtime overrides on top. A reload that cannot be
  // applied changes nothing and logs why. The caller must not hold
  // config_lock in either mode. Standard exceptions are logged; others pass
  // through with every lock released.
  void apply_config_now();

  // The same, telling whether the configuration was applied (false: the
  // previous one stays in force, and the log says why).
  bool try_apply_config_now();

  // apply_config_now, or, while a stream is active, a reload owed until it
  // ends (a running stream must not have its settings changed under it).
  void apply_config_when_idle();

}  // namespace config
