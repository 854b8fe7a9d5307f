// Per-launch option overrides of a client, layered over the configuration at
// every reload; the capture adapter a running stream was started on; and the
// runtime override of the capture output name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "config/records/overrides.h"

namespace config {

  // Replaces the runtime overrides with the entries of `overrides` that a
  // client may override (other names are dropped silently; old names and
  // encoder names are migrated; an adapter_pnp_id without its adapter_name is
  // dropped with a warning).
  void set_runtime_overrides(const vars_t &overrides);

  // True for "/dev/dri/renderD" followed by one to four digits: the only
  // adapter names a per-launch override may carry.
  bool is_render_node_path(std::string_view path);

  void clear_runtime_overrides();

  // Copy taken under the overrides' mutex.
  vars_t get_runtime_overrides();

  // Records the adapter named by `vars` (the file plus the command line) as
  // the configured identity.
  void capture_configured_adapter(const vars_t &vars);

  // Pins the adapter of the live configuration for the stream being started.
  // The caller holds config_lock (shared is enough).
  void pin_stream_adapter();

  // Whether the adapter that `overrides` ask for (or, without adapter_name,
  // the configured one) is the pinned one: names byte for byte, identifiers
  // without regard to case. False while nothing is pinned or captured.
  bool adapter_matches_pinned(const vars_t &overrides);

  // Sets (a value) or removes (nullopt) the output-name override.
  void set_output_name_override(std::optional<std::string> name);

  // The output-name override when set, else `output_name` of config::video.
  std::string output_name();

  // The output-name override alone (a copy; empty when not set).
  std::optional<std::string> runtime_output_name();

  // True when the runtime overrides hold `name` with a true value.
  bool runtime_override_enabled(std::string_view name);

}  // namespace config
