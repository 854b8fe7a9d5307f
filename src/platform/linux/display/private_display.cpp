// The private display manager: reservations of the private output pool,
// connecting outputs through the broker and publishing them in KScreen, and
// the hooks the remote display topology runs against them.
#include "platform/linux/display/private_display.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "foundation/host_records.h"
#include "foundation/logging.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/display/restore_policy.h"
#include "platform/linux/display/vkms_broker.h"
#include "session/launch_session.h"

namespace platf::linux_private_display {

  namespace {
    std::string client_key(const std::string &client_id) {
      return "client:" + client_id;
    }

    // The output's object in a fresh KScreen document, if any.
    struct lookup_t {
      std::optional<nlohmann::json> document;
      const nlohmann::json *output = nullptr;
    };

    lookup_t look_up(const std::string &name) {
      lookup_t l;
      l.document = query_kscreen();
      if (l.document) {
        l.output = find_kscreen_output(*l.document, name);
      }
      return l;
    }

    bool listed_connected(const std::string &name) {
      const auto l = look_up(name);
      return l.output && kjson::flag(*l.output, "connected");
    }

    bool contains(const std::vector<std::string> &names, const std::string &name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    }

    bool valid_scale(double scale) {
      return std::isfinite(scale) && scale >= 0.25 && scale <= 5.0;
    }
  }  // namespace

  state_t &state() {
    static state_t instance;
    return instance;
  }

  void state_t::save_topology(const nlohmann::json &document) {
    saved_topology = desktop_topology_snapshot(document);
  }

  void state_t::remember_output_scale(const std::string &key, const nlohmann::json *output) {
    if (output == nullptr || !kjson::flag(*output, "connected") || !kjson::flag(*output, "enabled")) {
      return;
    }
    const double scale = kjson::scale(*output, 0.0);
    if (!valid_scale(scale)) {
      return;
    }
    remembered_scales[key] = scale;
    statefile::save_virtual_display_scale(key, scale);
  }

  bool disconnect_private_output(const std::string &name) {
    const auto gate = enter_guarded_step();
    if (!gate.owns_lock()) {
      return true;
    }
    if (!is_private_connector(name)) {
      return true;
    }
    return set_connector_state(name, false);
  }

  bool connect_and_publish(std::optional<nlohmann::json> &saved_topology, const std::string &name) {
    if (!saved_topology) {
      const auto document = query_kscreen();
      if (!document) {
        QM_LOG(error) << "Linux private display: cannot save the desktop before connecting " << name << ".";
        return false;
      }
      saved_topology = desktop_topology_snapshot(*document);
    }
    {
      const auto gate = enter_guarded_step();
      if (!gate.owns_lock() || !set_connector_state(name, true)) {
        return false;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {3};
    while (true) {
      if (listed_connected(name)) {
        return true;
      }
      pause_between_polls();
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    QM_LOG(error) << "Linux private display: " << name << " did not publish in KScreen after broker connection.";
    disconnect_private_output(name);
    return false;
  }

  std::vector<std::string> configured_outputs() {
    std::shared_lock lk {config::config_lock};
    return config::video.dd.virtual_display_outputs;
  }

  std::optional<std::string> pick_output(state_t &s, const std::string &key, bool exclusive, bool shared_mode,
                                         const std::vector<std::string> &configured) {
    if (const auto it = s.reservations.find(key); it != s.reservations.end()) {
      const auto output = it->second;
      if (listed_connected(output)) {
        return output;
      }
      if (is_private_connector(output) && connect_and_publish(s.saved_topology, output)) {
        s.connected_keys.insert(key);
        return output;
      }
      // A stale reservation.
      s.reservations.erase(key);
    }
    if (!exclusive && shared_mode && !s.reservations.empty()) {
      const auto shared = s.reservations.begin()->second;
      const auto l = look_up(shared);
      if (l.output && kjson::flag(*l.output, "connected") && kjson::flag(*l.output, "enabled")) {
        s.reservations.emplace(key, shared);
        return shared;
      }
    }
    std::set<std::string> held;
    for (const auto &[k, name] : s.reservations) {
      held.insert(name);
    }
    auto candidates = configured;
    if (candidates.empty()) {
      candidates = list_private_connectors();
    }
    for (const auto &candidate : candidates) {
      if (held.contains(candidate)) {
        continue;
      }
      if (!is_private_connector(candidate)) {
        // A configured output off the own device: usable only while on.
        if (listed_connected(candidate)) {
          s.reservations.emplace(key, candidate);
          return candidate;
        }
        continue;
      }
      if (connect_and_publish(s.saved_topology, candidate)) {
        s.reservations.emplace(key, candidate);
        s.connected_keys.insert(key);
        return candidate;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> reserved_output_for_client(const std::string &client_id) {
    auto &s = state();
    std::lock_guard lk {s.mutex};
    if (const auto it = s.reservations.find(client_key(client_id)); it != s.reservations.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  bool release_client_output(const std::string &client_id) {
    if (shutting_down.load()) {
      return true;
    }
    auto &s = state();
    std::lock_guard lk {s.mutex};
    const auto key = client_key(client_id);
    const auto it = s.reservations.find(key);
    if (it == s.reservations.end()) {
      return true;
    }
    const auto output = it->second;
    if (const auto l = look_up(output); l.document) {
      s.remember_output_scale(key, l.output);
    }
    const bool shared = std::any_of(s.reservations.begin(), s.reservations.end(),
                                    [&](const auto &entry) { return entry.first != key && entry.second == output; });
    if (!shared) {
      // Disconnecting is safe only while a distinct scanout keeps the desktop
      // alive and capturable.
      const auto document = query_kscreen();
      const auto ready = capture_ready_names();
      bool guarded = false;
      if (document) {
        for (const auto *o : kjson::elements(kjson::member(*document, "outputs"))) {
          const auto name = kjson::text(*o, "name");
          guarded = guarded || (name != output && kjson::flag(*o, "connected") && kjson::flag(*o, "enabled") && contains(ready, name));
        }
      }
      if (guarded) {
        if (!disconnect_private_output(output)) {
          QM_LOG(error) << "Linux private display: failed to disconnect released output " << output << ".";
          return false;
        }
      } else {
        QM_LOG(warning) << "Linux private display: preserving released output " << output
                        << " because no distinct capture-ready scanout can guard its disconnect.";
      }
    }
    s.connected_keys.erase(key);
    s.reservations.erase(key);
    return true;
  }

  std::string reservation_key(const rtsp_stream::launch_session_t &session, bool shared) {
    if (shared) {
      return "shared";
    }
    // The same identity the launch registers its desired display under
    // (the resume owner, else the certificate's): a claimed uniqueid would
    // leave the composition without this client's reservation.
    for (const auto *id : {&session.display_identity, &session.unique_id}) {
      if (!id->empty()) {
        return "client:" + *id;
      }
    }
    return "session:" + std::to_string(session.id);
  }

  std::optional<double> saved_scale(state_t &s, const std::string &key) {
    if (const auto it = s.remembered_scales.find(key); it != s.remembered_scales.end()) {
      return it->second;
    }
    const auto stored = statefile::load_virtual_display_scale(key);
    if (!stored || !valid_scale(*stored)) {
      return std::nullopt;
    }
    return s.remembered_scales.emplace(key, *stored).first->second;
  }

  void remote_check_hdr(const std::string &client_id, remote_display_topology::mode_t &mode) {
    remote_check_hdr(client_id, remote_display_topology::read_hook_settings(), mode);
  }

  void remote_check_hdr(const std::string &client_id, const remote_display_topology::hook_settings_t &settings,
                        remote_display_topology::mode_t &mode) {
    const auto output = reserved_output_for_client(client_id);
    const auto document = query_kscreen();
    const nlohmann::json *current = output && document ? find_kscreen_output(*document, *output) : nullptr;
    // An output KScreen offers no HDR switch for cannot carry HDR.
    const bool capable = output && output_supports_hdr(*output, current);
    const bool rtx_hdr = settings.rtx_hdr;
    const bool dummy_plug = settings.dummy_plug_hdr10;
    const int hdr_option = settings.hdr_option;
    const auto downgrade = [&] {
      mode.hdr = false;
      QM_LOG(warning) << "Linux Remote Monitor: the reserved private output for client '" << client_id
                      << "' cannot apply HDR; downgrading this stream to SDR.";
    };
    if (config::runtime_override_enabled("rtx_hdr") && rtx_hdr) {
      mode.hdr = false;
    } else if (dummy_plug) {
      mode.hdr = true;
      if (!capable) {
        downgrade();
      }
    } else if (hdr_option == 1) {
      if (mode.hdr && !capable) {
        downgrade();
      }
    } else {
      mode.hdr = capable && current != nullptr && kjson::flag(*current, "hdr");
    }
  }

  std::optional<std::string> remote_capture_output(const std::string &client_id, const remote_display_topology::mode_t &mode) {
    const auto output = reserved_output_for_client(client_id);
    if (!output) {
      return std::nullopt;
    }
    for (int check = 0; check < 20; ++check) {
      if (check > 0) {
        pause_between_polls();
      }
      const auto l = look_up(*output);
      if (!l.output || !kjson::flag(*l.output, "connected") || !kjson::flag(*l.output, "enabled")) {
        continue;
      }
      const auto [w, h] = kjson::size(*l.output, "size");
      if (w != mode.width || h != mode.height || std::lround(current_refresh_rate(*l.output)) != mode.refresh_hz ||
          kjson::flag(*l.output, "hdr") != mode.hdr) {
        continue;
      }
      if (contains(capture_ready_names(), *output)) {
        return output;
      }
    }
    return std::nullopt;
  }

  bool continue_with_current_output(rtsp_stream::launch_session_t &session) {
    const auto &name = session.private_output_name;
    if (!wait_until_capturable(name)) {
      QM_LOG(error) << "Linux private display: no usable current capture output on " << name << ".";
      return false;
    }
    const auto l = look_up(name);
    if (l.output) {
      const bool hdr = kjson::flag(*l.output, "hdr") && output_supports_hdr(name, l.output);
      if (session.hdr_requested && !session.prefer_10bit_sdr && !session.hdr_forced_off && !hdr) {
        session.hdr_forced_off = true;
      }
      session.hdr_active = hdr;
    } else {
      session.hdr_active = false;
    }
    session.verification_time = std::chrono::steady_clock::now();
    session.recreate_virtual_display = false;
    session.topology_refresh = true;
    QM_LOG(warning) << "Linux private display: continuing capture on " << name
                    << " with its current settings after display configuration failed.";
    return true;
  }

}  // namespace platf::linux_private_display
