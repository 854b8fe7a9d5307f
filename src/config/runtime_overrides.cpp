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
      if (!well_formed_name(name) || !overridable_option(name)) {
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
    if (output_name_override) {
      return *output_name_override;
    }
    std::shared_lock fields {session_fields_mutex};
    return video.output_name;
  }

  std::optional<std::string> runtime_output_name() {
    std::shared_lock lock {output_name_mutex};
    return output_name_override;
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
