// The topology status the console's display layout page shows: the desktop
// as it would be composed now, its warnings, the capacity and each client's
// activation state.
#include "platform/linux/display/topology_coordinator.h"

namespace remote_display_topology {

  namespace {
    nlohmann::json mode_json(const mode_t &mode) {
      return {{"width", mode.width}, {"height", mode.height}, {"refresh_hz", mode.refresh_hz}, {"hdr", mode.hdr}};
    }

    nlohmann::json position_json(const node_t &node) {
      return {{"x", node.x}, {"y", node.y}};
    }
  }  // namespace

  nlohmann::json coordinator_t::status_json(const nlohmann::json &paired_clients) {
    std::lock_guard lk {mutex};
    std::vector<std::string> warnings;
    const auto composed = compose_locked(warnings);

    nlohmann::json status = nlohmann::json::object();
    status["status"] = true;
    status["version"] = 1u;
    status["layout"] = layout;
    status["capacity"] = {{"max", static_cast<std::uint64_t>(max_clients)}, {"used", static_cast<std::uint64_t>(clients.size())}};
    status["warnings"] = warnings;
    auto nodes = nlohmann::json::array();
    for (const auto &node : composed) {
      nodes.push_back({{"id", node.id},
                       {"label", node.label},
                       {"kind", node.physical ? "physical" : "client"},
                       {"active", node.active},
                       {"primary", node.primary},
                       {"desired_position", position_json(node)},
                       {"current_position", position_json(node)},
                       {"mode", mode_json(node.current_mode ? *node.current_mode : node.mode)}});
    }
    status["nodes"] = std::move(nodes);
    status["clients"] = paired_clients;
    for (const auto &[id, client] : clients) {
      status["runtime"][id] = {
        {"lifecycle", lifecycle_status_name(client.lifecycle)},
        {"ready", client.lifecycle == lifecycle_e::ready},
        {"retryable", client.lifecycle == lifecycle_e::retryable},
        {"lease_held", client.lease_held},
        {"warning", client.warning},
        {"plaintext_rtsp_warning", runtime.plaintext_rtsp_warning ? runtime.plaintext_rtsp_warning(id) : std::string {}},
      };
    }
    return status;
  }

}  // namespace remote_display_topology
