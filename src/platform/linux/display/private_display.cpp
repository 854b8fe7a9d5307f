// Private virtual displays: the manager's record, its shutdown gate and the
// reservations of private outputs. Outputs are connected through the
// virtual-KMS control broker and published by KScreen; neither is reached
// from here yet, so nothing can be connected and KScreen reads as absent.
#include "platform/linux/display/private_display.h"

#include "foundation/logging.h"

namespace platf::linux_private_display {

  std::atomic<bool> shutting_down {false};
  std::shared_mutex shutdown_lock;

  namespace {
    std::string client_key(const std::string &client_id) {
      return "client:" + client_id;
    }
  }  // namespace

  void begin_shutdown() {
    shutting_down.store(true);
    std::unique_lock lk {shutdown_lock};
  }

  state_t &state() {
    static state_t instance;
    return instance;
  }

  bool on_stream_stopped(const stop_record_t &) {
    remote_display_topology::coordinator_t::instance().complete_deferred_releases();
    // No private display is ever made active yet (nothing can be connected),
    // so there is nothing to keep or restore.
    return false;
  }

  std::optional<std::string> pick_output(state_t &s, const std::string &key, const std::optional<std::string> &preferred, bool) {
    // A reservation is usable only while KScreen lists its output connected.
    if (const auto it = s.reservations.find(key); it != s.reservations.end()) {
      const auto document = query_kscreen();
      const auto *output = document ? find_kscreen_output(*document, it->second) : nullptr;
      if (output && output->value("connected", false)) {
        return it->second;
      }
      s.reservations.erase(it);
    }
    std::set<std::string> held;
    for (const auto &[k, name] : s.reservations) {
      held.insert(name);
    }
    std::vector<std::string> candidates;
    {
      const auto set = private_connector_set();
      candidates.assign(set.begin(), set.end());
    }
    if (preferred) {
      candidates = {*preferred};
    }
    for (const auto &candidate : candidates) {
      if (held.contains(candidate)) {
        continue;
      }
      // Only an output KScreen already shows connected can be taken: the
      // broker that connects private connectors is not reached from here.
      const auto document = query_kscreen();
      const auto *output = document ? find_kscreen_output(*document, candidate) : nullptr;
      if (output && output->value("connected", false)) {
        s.reservations.emplace(key, candidate);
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
    bool shared = false;
    for (const auto &[k, name] : s.reservations) {
      shared = shared || (k != key && name == output);
    }
    if (!shared) {
      // Without KScreen no other scanout can be shown to keep the desktop
      // alive, so the output stays connected.
      QM_LOG(warning) << "Linux private display: preserving released output " << output
                      << " because no distinct capture-ready scanout can guard its disconnect.";
    }
    s.connected_keys.erase(key);
    s.reservations.erase(key);
    return true;
  }

  std::optional<nlohmann::json> query_kscreen() {
    // KScreen is not reached yet: every query reads as failed.
    return std::nullopt;
  }

  const nlohmann::json *find_kscreen_output(const nlohmann::json &document, const std::string &name) {
    if (!document.is_object()) {
      return nullptr;
    }
    const auto outputs = document.find("outputs");
    if (outputs == document.end() || !outputs->is_array()) {
      return nullptr;
    }
    for (const auto &output : *outputs) {
      if (output.is_object()) {
        const auto n = output.find("name");
        if (n != output.end() && n->is_string() && n->get<std::string>() == name) {
          return &output;
        }
      }
    }
    return nullptr;
  }

  void remote_check_hdr(const std::string &client_id, remote_display_topology::mode_t &mode) {
    // HDR stays on only when the reserved output can show it.
    const auto output = reserved_output_for_client(client_id);
    if (mode.hdr && !(output && connector_supports_hdr10(*output))) {
      QM_LOG(warning) << "Linux Remote Monitor: the reserved private output for client '" << client_id
                      << "' cannot apply HDR; downgrading this stream to SDR.";
      mode.hdr = false;
    }
  }

  bool remote_apply_composed_topology(const std::vector<remote_display_topology::node_t> &) {
    // Applying needs KScreen, which is not reached yet.
    return false;
  }

  std::optional<std::string> remote_current_mode(const std::string &client_id, const remote_display_topology::mode_t &) {
    // Capture-ready means KScreen publishes the output in the mode; without
    // KScreen no output ever is.
    (void) reserved_output_for_client(client_id);
    return std::nullopt;
  }

}  // namespace platf::linux_private_display
