// Hot reload: the whole live configuration derived again from the defaults,
// the file, the command line and the runtime overrides while the host runs,
// and the changes carried into the services that cannot pick them up alone.
#pragma once

#include <atomic>

namespace config {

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

  // Re-reads the configuration file and applies it with the command-line
  // overrides and the runtime overrides on top. A reload that cannot be
  // applied changes nothing and logs why. The caller must not hold
  // config_lock in either mode. Standard exceptions are logged; others pass
  // through with every lock released.
  void apply_config_now();

  // apply_config_now, or, while a stream is active, a reload owed until it
  // ends (a running stream must not have its settings changed under it).
  void apply_config_when_idle();

}  // namespace config
