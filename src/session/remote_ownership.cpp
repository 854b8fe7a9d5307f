// Remote Input and Remote Monitor ownership registry, the Remote Monitor
// hook table and the confirmation registries.
#include "session/remote_ownership.h"

#include <algorithm>
#include <utility>


namespace nvhttp {

  std::unordered_map<std::string, remote_ownership_t> remote_ownerships;
  std::mutex remote_ownership_mutex;
  remote_monitor_hooks_t remote_monitor_hooks;
  std::mutex remote_monitor_hooks_mutex;
  std::unordered_map<std::string, confirmation_t> terminate_confirmations;
  std::mutex terminate_confirmations_mutex;
  std::unordered_map<std::string, confirmation_t> app_replacement_confirmations;
  std::mutex app_replacement_confirmations_mutex;

  namespace {
    std::string ownership_key(std::string_view uuid, std::uint8_t kind) {
      std::string key {uuid};
      key += ':';
      key += std::to_string(kind);
      return key;
    }

    // Copies one hook under the table's mutex; the copy runs after it is released.
    template <class F>
    F copy_hook(F remote_monitor_hooks_t::*slot) {
      std::lock_guard lk {remote_monitor_hooks_mutex};
      return remote_monitor_hooks.*slot;
    }

    remote_monitor_prepare_result_t refused(std::string message) {
      remote_monitor_prepare_result_t result;
      result.retryable = true;
      result.message = std::move(message);
      return result;
    }

    bool confirm(std::unordered_map<std::string, confirmation_t> &registry, std::mutex &mutex, const std::string &uuid,
                 std::uint64_t generation, std::int32_t app_id, std::chrono::steady_clock::time_point now) {
      std::lock_guard lk {mutex};
      if (const auto it = registry.find(uuid); it != registry.end()) {
        const auto armed = it->second;
        registry.erase(it);
        if (armed.key == generation && armed.app_id == app_id && now < armed.deadline) {
          return true;
        }
      }
      registry[uuid] = {generation, app_id, now + confirmation_window};
      return false;
    }
  }  // namespace

  void remote_ownership_record(std::string_view uuid, std::uint8_t kind, std::uint64_t owner) {
    std::lock_guard lk {remote_ownership_mutex};
    remote_ownerships[ownership_key(uuid, kind)] = {kind, owner};
  }

  std::optional<std::uint64_t> remote_ownership_find(std::string_view uuid, std::uint8_t kind) {
    std::lock_guard lk {remote_ownership_mutex};
    if (const auto it = remote_ownerships.find(ownership_key(uuid, kind)); it != remote_ownerships.end()) {
      return it->second.owner;
    }
    return std::nullopt;
  }

  void remote_ownership_release(std::string_view uuid, std::uint8_t kind, std::uint64_t owner) {
    std::lock_guard lk {remote_ownership_mutex};
    if (const auto it = remote_ownerships.find(ownership_key(uuid, kind)); it != remote_ownerships.end() && it->second.owner == owner) {
      remote_ownerships.erase(it);
    }
  }

  void remote_ownership_clear_client(std::string_view uuid) {
    {
      std::lock_guard lk {remote_ownership_mutex};
      remote_ownerships.erase(ownership_key(uuid, remote_kind_monitor));
      remote_ownerships.erase(ownership_key(uuid, remote_kind_input));
    }
    forget_app_replacement_confirmation(std::string {uuid});
  }

  remote_ownership_state_t remote_ownership_state(std::string_view uuid) {
    remote_ownership_state_t state;
    std::uint64_t owner = 0;
    {
      std::lock_guard lk {remote_ownership_mutex};
      state.any_ownership = !remote_ownerships.empty();
      for (const std::uint8_t kind : {remote_kind_monitor, remote_kind_input}) {
        if (const auto it = remote_ownerships.find(ownership_key(uuid, kind)); it != remote_ownerships.end()) {
          state.kind = kind;
          owner = it->second.owner;
          break;
        }
      }
    }
    if (state.kind != remote_kind_monitor) {
      return state;
    }
    decltype(remote_monitor_hooks.status) status;
    {
      std::lock_guard lk {remote_monitor_hooks_mutex};
      status = remote_monitor_hooks.status;
    }
    if (!status) {
      state.monitor_retryable = true;
      return state;
    }
    const auto result = status(uuid, owner);
    state.monitor_claimed = result.claimed;
    state.monitor_ready = result.ready;
    state.monitor_retryable = result.retryable;
    if (!result.capture_target.empty()) {
      state.capture_target = result.capture_target;
    }
    return state;
  }

  std::vector<rtsp_stream::pending_policy::pending_owner_t> remote_input_ownerships(
    const std::vector<rtsp_stream::pending_policy::pending_owner_t> &owners) {
    std::vector<rtsp_stream::pending_policy::pending_owner_t> kept;
    for (const auto &owner : owners) {
      if (owner.kind == remote_kind_input) {
        kept.push_back(owner);
      }
    }
    return kept;
  }

  void set_remote_monitor_hooks(remote_monitor_hooks_t hooks) {
    std::lock_guard lk {remote_monitor_hooks_mutex};
    std::swap(remote_monitor_hooks, hooks);
    hooks = {};  // the previous callables go while the mutex is held
  }

  remote_monitor_prepare_result_t prepare_remote_monitor(std::string_view uuid, std::string_view name, bool hdr,
                                                         std::string_view mode, std::uint64_t generation) {
    const auto request = copy_hook(&remote_monitor_hooks_t::request);
    if (!request) {
      return refused("Remote Monitor topology is not ready.");
    }
    return request(uuid, name, mode, hdr, generation);
  }

  void release_remote_monitor(std::string_view uuid, std::uint64_t generation, std::string_view reason) {
    if (const auto release = copy_hook(&remote_monitor_hooks_t::release)) {
      release(uuid, generation, reason);
    }
  }

  void disconnect_remote_monitor(std::string_view uuid) {
    if (const auto disconnect = copy_hook(&remote_monitor_hooks_t::disconnect)) {
      disconnect(uuid);
    }
  }

  bool confirm_terminate(const std::string &uuid, std::uint64_t generation, std::int32_t app_id,
                         std::chrono::steady_clock::time_point now) {
    return confirm(terminate_confirmations, terminate_confirmations_mutex, uuid, generation, app_id, now);
  }

  bool confirm_app_replacement(const std::string &uuid, std::uint64_t generation, std::int32_t app_id,
                               std::chrono::steady_clock::time_point now) {
    return confirm(app_replacement_confirmations, app_replacement_confirmations_mutex, uuid, generation, app_id, now);
  }

  void forget_app_replacement_confirmation(const std::string &uuid) {
    std::lock_guard lk {app_replacement_confirmations_mutex};
    app_replacement_confirmations.erase(uuid);
  }

}  // namespace nvhttp
