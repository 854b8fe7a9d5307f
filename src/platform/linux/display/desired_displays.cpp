// Desired displays of application launches and the capture references that
// keep a display in place while a stream captures it.
#include "platform/linux/display/topology_coordinator.h"

#include <utility>

namespace remote_display_topology {

  coordinator_t::desired_result_t coordinator_t::request_desired(const std::string &client_id, const std::string &label,
                                                                 const mode_t &mode) {
    desired_result_t result;
    if (client_id.empty()) {
      return result;
    }
    std::lock_guard lk {mutex};
    auto it = clients.find(client_id);
    client_t *client = it == clients.end() ? create_entry_locked(client_id) : &it->second;
    if (client == nullptr) {
      return result;
    }
    client->label = label;
    client->requested_mode = mode;
    if (!client->monitor_lease) {
      // A leased display keeps its published mode until it is recomposed.
      client->effective_mode = mode;
    }
    if (!client->desired || client->release_pending) {
      client->desired = true;
      client->release_pending = false;
      client->desired_generation = ++desired_generation_counter;
      result.is_new = true;
    }
    result.registered = true;
    result.generation = client->desired_generation;
    return result;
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
    if (!runtime.apply_topology(compose_locked(warnings), settings)) {
      restore();
      return;
    }
    if (!runtime.release_output || runtime.release_output(client_id)) {
      clients.erase(client_id);
      return;
    }
    // The output must stay: the display goes back into the desktop and the
    // release is tried again at the next stream end.
    restore();
    (void) runtime.apply_topology(compose_locked(warnings), settings);
  }

  void coordinator_t::release_client(const std::string &client_id, std::uint64_t generation) {
    const auto lk = lock_with_settings();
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
    // Each is tested again against its generation: it may have changed
    // between the two locks.
    for (const auto &[id, generation] : desired) {
      release_client(id, generation);
    }
  }

  void coordinator_t::complete_deferred_releases() {
    const auto lk = lock_with_settings();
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

  bool coordinator_t::has_pending_release() {
    std::lock_guard lk {mutex};
    for (const auto &[id, client] : clients) {
      if (client.release_pending) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<coordinator_t::capture_reference_t> coordinator_t::acquire_capture_reference(const std::string &client_id,
                                                                                               std::uint64_t generation) {
    // Made before the lock: an unarmed reference dropped on failure must not
    // take the mutex in its destructor while it is held.
    auto reference = std::make_shared<capture_reference_t>();
    std::lock_guard lk {mutex};
    const auto it = clients.find(client_id);
    if (it == clients.end() || !it->second.desired || it->second.desired_generation != generation || it->second.release_pending) {
      return nullptr;
    }
    ++it->second.capture_refs[generation];
    reference->coordinator = this;
    reference->client_id = client_id;
    reference->generation = generation;
    reference->armed = true;
    return reference;
  }

  coordinator_t::capture_reference_t::~capture_reference_t() {
    if (!armed || coordinator == nullptr) {
      return;
    }
    std::lock_guard lk {coordinator->mutex};
    const auto it = coordinator->clients.find(client_id);
    if (it == coordinator->clients.end()) {
      return;
    }
    auto &refs = it->second.capture_refs;
    if (const auto held = refs.find(generation); held != refs.end() && --held->second == 0) {
      refs.erase(held);
    }
  }

}  // namespace remote_display_topology
