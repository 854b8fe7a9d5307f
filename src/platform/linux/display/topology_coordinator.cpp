// The remote display topology coordinator: client entries, published modes,
// desired-display withdrawal and release, lease drop, and the composition of
// the desktop from physical monitors and client displays.
#include "platform/linux/display/topology_coordinator.h"

#include <algorithm>
#include <set>
#include <utility>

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

  coordinator_t &coordinator_t::instance() {
    static coordinator_t coordinator;
    return coordinator;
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
      runtime.adjust_mode(client_id, client.effective_mode);
    }
  }

  bool coordinator_t::republish_modes() {
    std::lock_guard lk {mutex};
    if (!runtime.apply_topology) {
      return false;
    }
    for (auto &[id, client] : clients) {
      if (client.managed()) {
        publish_mode_locked(id, client);
      }
    }
    std::vector<std::string> warnings;
    return runtime.apply_topology(compose_locked(warnings));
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

  bool coordinator_t::withdraw_desired(const std::string &client_id, std::uint64_t generation) {
    std::lock_guard lk {mutex};
    const auto it = clients.find(client_id);
    if (it == clients.end() || !it->second.desired || it->second.desired_generation != generation) {
      return false;
    }
    auto &client = it->second;
    if (!client.capture_refs.empty()) {
      client.release_pending = true;
      return false;
    }
    client.requested_mode.reset();
    client.desired = false;
    client.desired_generation = 0;
    client.release_pending = false;
    if (client.monitor_lease) {
      return false;
    }
    clients.erase(it);
    return true;
  }

  void coordinator_t::release_client_locked(const std::string &client_id, client_t &client) {
    const auto requested = client.requested_mode;
    const auto generation = client.desired_generation;
    const auto restore = [&] {
      client.requested_mode = requested;
      client.desired_generation = generation;
      client.desired = true;
    };
    client.requested_mode.reset();
    client.desired_generation = 0;
    client.desired = false;
    if (client.monitor_lease) {
      client.release_pending = false;
      return;
    }
    if (!runtime.apply_topology) {
      restore();
      return;
    }
    std::vector<std::string> warnings;
    if (!runtime.apply_topology(compose_locked(warnings))) {
      restore();
      return;
    }
    if (!runtime.release_output || runtime.release_output(client_id)) {
      clients.erase(client_id);
      return;
    }
    restore();
    (void) runtime.apply_topology(compose_locked(warnings));
  }

  void coordinator_t::release_client_generation(const std::string &client_id, std::uint64_t generation) {
    std::lock_guard lk {mutex};
    const auto it = clients.find(client_id);
    if (it == clients.end()) {
      return;
    }
    auto &client = it->second;
    if (client.desired && generation != 0 && generation == client.desired_generation) {
      client.release_pending = true;
      if (client.capture_refs.empty()) {
        release_client_locked(client_id, client);
      }
    }
  }

  void coordinator_t::release_idle_nodes() {
    std::vector<std::pair<std::string, std::uint64_t>> desired;
    {
      std::lock_guard lk {mutex};
      for (const auto &[id, client] : clients) {
        if (client.desired) {
          desired.emplace_back(id, client.desired_generation);
        }
      }
    }
    for (const auto &[id, generation] : desired) {
      release_client_generation(id, generation);
    }
  }

  coordinator_t::capture_reference_t::~capture_reference_t() {
    if (!armed || coordinator == nullptr) {
      return;
    }
    std::lock_guard lk {coordinator->mutex};
    const auto it = coordinator->clients.find(key);
    if (it == coordinator->clients.end()) {
      return;
    }
    auto &refs = it->second.capture_refs;
    if (const auto held = refs.find(token); held != refs.end() && --held->second == 0) {
      refs.erase(held);
    }
  }

  std::shared_ptr<coordinator_t::capture_reference_t> coordinator_t::add_capture_reference_locked(const std::string &key, std::uint64_t token) {
    const auto it = clients.find(key);
    if (token == 0 || it == clients.end() || !it->second.desired || it->second.desired_generation != token || it->second.release_pending) {
      return nullptr;
    }
    auto reference = std::make_shared<capture_reference_t>();
    ++it->second.capture_refs[token];
    reference->coordinator = this;
    reference->key = key;
    reference->token = token;
    reference->armed = true;
    return reference;
  }

  bool coordinator_t::any_releasing_locked() const {
    return std::any_of(clients.begin(), clients.end(), [](const auto &entry) {
      return entry.second.release_pending;
    });
  }

  void coordinator_t::complete_deferred_releases() {
    std::lock_guard lk {mutex};
    std::vector<std::string> due;
    for (const auto &[id, client] : clients) {
      if (client.release_pending && client.capture_refs.empty()) {
        due.push_back(id);
      }
    }
    for (const auto &id : due) {
      if (const auto it = clients.find(id); it != clients.end()) {
        release_client_locked(id, it->second);
      }
    }
  }

  void coordinator_t::drop_applied_locked(const std::string &client_id, client_t &client, const std::string &reason) {
    if (!client.monitor_lease) {
      return;
    }
    const auto monitor_mode = client.monitor_mode;
    const auto lease_held = client.lease_held;
    const auto lifecycle = client.lifecycle;
    const auto warning = client.warning;
    const auto restore = [&] {
      client.monitor_mode = monitor_mode;
      client.lease_held = lease_held;
      client.lifecycle = lifecycle;
      client.warning = warning;
      client.monitor_lease = true;
      publish_mode_locked(client_id, client);
    };
    client.monitor_mode.reset();
    client.monitor_lease = false;
    if (client.desired) {
      publish_mode_locked(client_id, client);
    } else {
      client.lease_held = false;
    }
    client.lifecycle = lifecycle_e::released;
    client.warning = reason;
    std::vector<std::string> warnings;
    if (runtime.apply_topology) {
      if (runtime.apply_topology(compose_locked(warnings))) {
        if (!client.desired && runtime.release_output && !runtime.release_output(client_id)) {
          restore();
          (void) runtime.apply_topology(compose_locked(warnings));
        }
      } else {
        restore();
      }
    } else if (!client.desired) {
      restore();
    }
  }

}  // namespace remote_display_topology
