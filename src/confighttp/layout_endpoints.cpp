// The console's client display layout endpoints.
#include "confighttp/layout_endpoints.h"

#include <map>
#include <mutex>

#include "confighttp/auth.h"
#include "confighttp/detail/entry_checks.h"
#include "confighttp/detail/text.h"
#include "foundation/logging.h"
#include "nvhttp/client_management.h"
#include "nvhttp/client_store.h"
#include "nvhttp/launch.h"
#include "nvhttp/pairing_state.h"
#include "platform/linux/display/device_json.h"
#include "platform/linux/display/private_connectors.h"
#include "platform/linux/display/topology_coordinator.h"

namespace confighttp {

  namespace {

    using json = nlohmann::json;
    namespace rdt = remote_display_topology;

    json layout_status_with_stored_layout() {
      auto status = rdt::coordinator_t::instance().status_json(nvhttp::get_all_clients());
      status["layout"] = nvhttp::load_client_display_layout();
      return status;
    }

    bool detail_requested(const request_ptr &request) {
      const auto query = request->parse_query_string();
      if (auto it = query.find("detail"); it != query.end()) {
        return detail::lower_ascii(it->second) == "full";
      }
      if (auto it = query.find("full"); it != query.end()) {
        const auto value = detail::lower_ascii(it->second);
        return value == "1" || value == "true" || value == "yes";
      }
      return false;
    }

  }  // namespace

  void refresh_physical_monitor_baseline() {
    try {
      const auto devices = json::parse(platf::linux_display::enumerate_devices_json(true));
      if (!devices.is_array()) {
        return;
      }
      std::vector<rdt::node_t> monitors;
      for (const auto &device : devices) {
        const auto id = device.value("device_id", std::string {});
        const auto fallback = device.contains("display_name") ? device["display_name"].get<std::string>() : id;
        const auto label = device.value("friendly_name", fallback);
        if (id.empty() || platf::linux_private_display::private_connector_set().contains(id)) {
          continue;
        }
        rdt::node_t node;
        node.id = id;
        node.label = label;
        node.physical = true;
        // A connected output that is switched off comes with a null "info":
        // it is a known monitor, neither active nor primary.
        const auto info = device.contains("info") ? device["info"] : json::object();
        if (!info.is_null()) {
          node.active = info.value("active", true);
          node.primary = info.value("primary", false);
        }
        monitors.push_back(std::move(node));
      }
      rdt::coordinator_t::instance().set_physical_nodes(std::move(monitors));
    } catch (const std::exception &e) {
      QM_LOG(warning) << "Remote display layout could not refresh physical monitor baseline: " << e.what();
    }
  }

  std::string check_display_layout(const json &layout, const std::set<std::string> &paired, const std::set<std::string> &monitors) {
    std::string error;
    if (!rdt::validate_layout(layout, error)) {
      return error;
    }
    int primaries = 0;
    std::map<std::string, std::string> anchors;  // client -> anchor client
    for (const auto &[key, placement] : layout["placements"].items()) {
      if (!paired.contains(key) || !placement.is_object()) {
        return "Every placement must name a paired client.";
      }
      const auto kind = placement["anchor_kind"].get<std::string>();
      const auto anchor = placement["anchor_id"].get<std::string>();
      if (placement.value("primary", false) && ++primaries > 1) {
        return "Only one client display may be primary.";
      }
      if (kind == "client") {
        if (!paired.contains(anchor) || anchor == key) {
          return "A client placement cannot anchor to itself or an unknown client.";
        }
        anchors[key] = anchor;
      } else if (!monitors.contains(anchor)) {
        return "A physical placement must anchor to a currently known monitor device path.";
      }
    }
    for (const auto &[start, first_anchor] : anchors) {
      std::set<std::string> visited {start};
      std::string current = first_anchor;
      // Each step visits a new client, so a walk ends within the map's size.
      while (true) {
        if (!visited.insert(current).second) {
          return "Client placements must not contain an anchor cycle.";
        }
        const auto next = anchors.find(current);
        if (next == anchors.end()) {
          break;
        }
        current = next->second;
      }
    }
    return {};
  }

  void GetDisplayLayout(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    refresh_physical_monitor_baseline();
    send_json_response(response, layout_status_with_stored_layout(), "no-store");
  }

  namespace {
    // Taken before the client store's and the coordinator's locks.
    std::mutex layout_save_mutex;
  }  // namespace

  void SaveDisplayLayout(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    refresh_physical_monitor_baseline();
    try {
      const auto body = json::parse(request->body);
      // One save at a time from its check to the coordinator: the stored
      // layout and the one in force are the same save's.
      std::lock_guard save_lock {layout_save_mutex};
      std::set<std::string> monitors;
      {
        auto &coordinator = rdt::coordinator_t::instance();
        std::lock_guard lock {coordinator.mutex};
        for (const auto &node : coordinator.physical_nodes) {
          if (node.physical) {
            monitors.insert(node.id);
          }
        }
      }
      // The paired clients are checked and the layout stored under one hold
      // of the store: an unpair cannot fall between the two.
      std::string refusal;
      json sanitized;
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        std::set<std::string> paired;
        for (const auto &record : nvhttp::client_store.named_devices) {
          if (record) {
            paired.insert(record->uuid);
          }
        }
        refusal = check_display_layout(body, paired, monitors);
        if (refusal.empty()) {
          sanitized = rdt::sanitize_layout(body);
          nvhttp::client_store.remote_display_layout = sanitized.dump();
        }
      }
      if (!refusal.empty()) {
        bad_request(response, refusal);
        return;
      }
      nvhttp::save_state();
      rdt::coordinator_t::instance().set_layout(sanitized);
      auto status = layout_status_with_stored_layout();
      status["applies_on_next_activation"] = true;
      send_json_response(response, status, "no-store");
    } catch (const std::exception &e) {
      bad_request(response, e.what());
    }
  }

  void GetDisplayDevices(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    try {
      auto devices = json::parse(platf::linux_display::enumerate_devices_json(detail_requested(request)));
      // An empty list after a refused Share dialog says why.
      if (const auto refusal = nvhttp::display_share_refusal(); !refusal.empty()) {
        send_json(response, {{"devices", std::move(devices)}, {"share_refused", true}, {"message", refusal}});
        return;
      }
      send_json(response, devices);
    } catch (const std::exception &e) {
      send_json(response, {{"status", false}, {"error", std::string {"Failed to enumerate display devices: "} + e.what()}});
    }
  }

}  // namespace confighttp
