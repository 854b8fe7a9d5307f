// The remote display topology coordinator: client entries, published modes
// and the composition of the desktop from physical monitors and client
// displays.
#include "platform/linux/display/topology_coordinator.h"

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <utility>

#include "config/records/config.h"

namespace remote_display_topology {

  namespace {
    std::vector<std::string> sorted_ids(const std::unordered_map<std::string, coordinator_t::client_t> &clients,
                                        bool (*keep)(const coordinator_t::client_t &)) {
      std::vector<std::string> ids;
      for (const auto &[id, client] : clients) {
        if (keep(client)) {
          ids.push_back(id);
        }
      }
      std::sort(ids.begin(), ids.end());
      return ids;
    }

    // Working state of one composition.
    struct composition_t {
      const coordinator_t &coordinator;
      std::vector<node_t> nodes;
      std::int32_t right_edge = 0;
      std::set<std::string> placed;
      std::set<std::string> visiting;
      std::vector<std::string> &warnings;

      void append_right(node_t node, const std::string &id, std::string warning) {
        node.x = right_edge;
        right_edge += extent_width(node);
        if (!warning.empty()) {
          warnings.push_back(std::move(warning));
        }
        nodes.push_back(std::move(node));
        placed.insert(id);
      }

      static std::string text_of(const nlohmann::json &object, const char *key, const char *fallback) {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string {fallback};
      }

      void resolve(const std::string &id) {
        if (placed.contains(id)) {
          return;
        }
        const auto entry = coordinator.clients.find(id);
        if (entry == coordinator.clients.end() || !entry->second.managed()) {
          return;
        }
        const auto &client = entry->second;
        node_t node;
        node.id = id;
        node.label = client.label;
        node.active = true;
        node.mode = client.effective_mode;
        node.current_mode = client.effective_mode;

        if (!visiting.insert(id).second) {
          append_right(std::move(node), id,
                       "Saved client anchors contain a cycle; '" + id + "' was appended to the right for this activation.");
          return;
        }
        const auto &placements = coordinator.layout.at("placements");
        const auto placement_it = placements.find(id);
        if (placement_it == placements.end() || !placement_it->is_object()) {
          append_right(std::move(node), id, {});
          visiting.erase(id);
          return;
        }
        const auto &placement = *placement_it;
        if (const auto primary = placement.find("primary"); primary != placement.end() && primary->is_boolean()) {
          node.primary = primary->get<bool>();
        }
        const auto anchor_id = text_of(placement, "anchor_id", "");
        const auto anchor_kind = text_of(placement, "anchor_kind", "");
        if (anchor_kind == "client") {
          resolve(anchor_id);
          if (placed.contains(id)) {
            visiting.erase(id);
            return;
          }
        }
        const auto anchor = std::find_if(nodes.begin(), nodes.end(), [&](const node_t &n) { return n.id == anchor_id; });
        if (anchor == nodes.end()) {
          append_right(std::move(node), id,
                       "Saved anchor '" + anchor_id + "' is unavailable; the client display was appended to the right for this activation.");
          visiting.erase(id);
          return;
        }
        const std::int32_t ax = anchor->x, ay = anchor->y;
        const std::int32_t aw = extent_width(*anchor), ah = extent_height(*anchor);
        const std::int32_t w = extent_width(node), h = extent_height(node);
        std::int32_t gap = 0;
        if (const auto g = placement.find("gap_px"); g != placement.end() && g->is_number_integer()) {
          gap = g->get<std::int32_t>();
        }
        const auto edge = text_of(placement, "edge", "right");
        const auto alignment = text_of(placement, "alignment", "center");
        std::int32_t x = 0, y = 0;
        if (edge == "left" || edge == "right") {
          x = edge == "left" ? ax - w - gap : ax + aw + gap;
          y = alignment == "start" ? ay : alignment == "end" ? ay + ah - h : ay + (ah - h) / 2;
        } else {
          y = edge == "above" ? ay - h - gap : ay + ah + gap;
          x = alignment == "start" ? ax : alignment == "end" ? ax + aw - w : ax + (aw - w) / 2;
        }
        node.x = x;
        node.y = y;
        right_edge = std::max(right_edge, x + w);
        nodes.push_back(std::move(node));
        placed.insert(id);
        visiting.erase(id);
      }
    };
  }  // namespace

  std::int32_t extent_width(const node_t &node) {
    if (node.logical_width) {
      return static_cast<std::int32_t>(*node.logical_width);
    }
    return node.current_mode ? node.current_mode->width : node.mode.width;
  }

  std::int32_t extent_height(const node_t &node) {
    if (node.logical_height) {
      return static_cast<std::int32_t>(*node.logical_height);
    }
    return node.current_mode ? node.current_mode->height : node.mode.height;
  }

  hook_settings_t read_hook_settings() {
    std::shared_lock lk {config::config_lock};
    const auto &dd = config::video.dd;
    return {dd.virtual_display_outputs, config::video.rtx_hdr, dd.dd_wa_dummy_plug_hdr10, dd.dd_hdr_option,
            dd.dd_virtual_display_scale};
  }

  std::unique_lock<std::mutex> coordinator_t::lock_with_settings() {
    auto fresh = read_hook_settings();
    std::unique_lock lk {mutex};
    std::swap(settings, fresh);
    return lk;
  }

  coordinator_t &coordinator_t::instance() {
    static coordinator_t coordinator;
    return coordinator;
  }

  const char *lifecycle_status_name(lifecycle_e lifecycle) {
    switch (lifecycle) {
      case lifecycle_e::desired:
        return "desired";
      case lifecycle_e::leased:
        return "leased";
      case lifecycle_e::applying:
        return "applying";
      case lifecycle_e::ready:
        return "ready";
      case lifecycle_e::released:
        return "released";
      case lifecycle_e::retryable:
        break;
    }
    return "retryable";
  }

  void coordinator_t::set_runtime(runtime_t hooks) {
    {
      std::lock_guard lk {mutex};
      std::swap(runtime, hooks);
    }
    // The previous hooks are destroyed here, outside the lock: a hook's
    // captures may own anything.
  }

  void coordinator_t::set_layout(const nlohmann::json &document) {
    auto sanitized = sanitize_layout(document);
    std::lock_guard lk {mutex};
    std::swap(layout, sanitized);
  }

  void coordinator_t::set_physical_nodes(std::vector<node_t> nodes) {
    std::lock_guard lk {mutex};
    std::swap(physical_nodes, nodes);
  }

  nlohmann::json coordinator_t::layout_copy() {
    std::lock_guard lk {mutex};
    return layout;
  }

  coordinator_t::client_t *coordinator_t::create_entry_locked(const std::string &client_id) {
    if (clients.size() >= max_clients) {
      return nullptr;
    }
    client_t entry;
    entry.order = ++order_counter;
    return &clients.emplace(client_id, std::move(entry)).first->second;
  }

  bool coordinator_t::has_managed_clients() {
    std::lock_guard lk {mutex};
    return std::any_of(clients.begin(), clients.end(), [](const auto &entry) { return entry.second.managed(); });
  }

  std::vector<std::string> coordinator_t::active_client_ids() {
    std::lock_guard lk {mutex};
    return sorted_ids(clients, [](const client_t &c) { return c.managed(); });
  }

  std::vector<std::string> coordinator_t::leased_client_ids() {
    std::lock_guard lk {mutex};
    return sorted_ids(clients, [](const client_t &c) { return c.monitor_lease; });
  }

  void coordinator_t::publish_mode_locked(const std::string &client_id, client_t &client) {
    if (client.monitor_lease && client.monitor_mode) {
      client.effective_mode = *client.monitor_mode;
    } else if (client.desired && client.requested_mode) {
      client.effective_mode = *client.requested_mode;
    } else {
      client.effective_mode = mode_t {};
    }
    if (runtime.adjust_mode) {
      runtime.adjust_mode(client_id, settings, client.effective_mode);
    }
  }

  bool coordinator_t::republish_modes() {
    const auto lk = lock_with_settings();
    if (!runtime.apply_topology) {
      return false;
    }
    for (auto &[id, client] : clients) {
      if (client.managed()) {
        publish_mode_locked(id, client);
      }
    }
    std::vector<std::string> warnings;
    return runtime.apply_topology(compose_locked(warnings), settings);
  }

  std::vector<node_t> coordinator_t::compose_locked(std::vector<std::string> &warnings) const {
    composition_t work {*this, physical_nodes, 0, {}, {}, warnings};
    for (const auto &node : physical_nodes) {
      work.right_edge = std::max(work.right_edge, node.x + extent_width(node));
    }
    std::vector<std::pair<std::uint64_t, std::string>> arrivals;
    for (const auto &[id, client] : clients) {
      if (client.managed()) {
        arrivals.emplace_back(client.order, id);
      }
    }
    std::sort(arrivals.begin(), arrivals.end());
    for (const auto &[order, id] : arrivals) {
      work.resolve(id);
    }
    return std::move(work.nodes);
  }

}  // namespace remote_display_topology
