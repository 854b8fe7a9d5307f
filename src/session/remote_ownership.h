// Which paired client owns Remote Input or Remote Monitor, the Remote
// Monitor hooks through which the display topology is driven, and the
// confirmation registries that make some launch actions ask twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "session/launch_session.h"

namespace nvhttp {

  enum remote_kind_e : std::uint8_t {
    remote_kind_none = 0,
    remote_kind_input = 1,
    remote_kind_monitor = 2,
  };

  struct remote_ownership_t {
    std::uint8_t kind = 0;
    std::uint64_t owner = 0;  // generation of the remote session holding it
  };

  // Key: client uuid + ":" + kind digit. Guarded by remote_ownership_mutex.
  extern std::unordered_map<std::string, remote_ownership_t> remote_ownerships;
  extern std::mutex remote_ownership_mutex;

  struct remote_monitor_prepare_result_t {
    bool claimed = false;
    bool ready = false;
    bool retryable = false;
    std::string capture_target;
    std::string message;
    bool target_hdr_active = false;
  };

  struct remote_ownership_state_t {
    std::uint8_t kind = 0;  // 2 Remote Monitor, else 1 Remote Input, else 0
    bool monitor_claimed = false;
    bool monitor_ready = false;
    bool monitor_retryable = false;
    std::optional<std::string> capture_target;
    bool any_ownership = false;  // some client holds some ownership
  };

  struct remote_monitor_hooks_t {
    std::function<remote_monitor_prepare_result_t(std::string_view uuid, std::string_view name, std::string_view mode,
                                                  bool hdr, std::uint64_t generation)>
      request;
    std::function<remote_monitor_prepare_result_t(std::string_view uuid, std::uint64_t generation)> status;
    std::function<void(std::string_view uuid, std::uint64_t generation, std::string_view reason)> release;
    std::function<void(std::string_view uuid, std::uint64_t generation)> transport_lost;
    std::function<void(std::string_view uuid)> disconnect;
    std::function<void()> release_all;
  };

  // Guarded by remote_monitor_hooks_mutex; hooks are copied under it and
  // called after it is released.
  extern remote_monitor_hooks_t remote_monitor_hooks;
  extern std::mutex remote_monitor_hooks_mutex;

  void remote_ownership_record(std::string_view uuid, std::uint8_t kind, std::uint64_t owner);
  std::optional<std::uint64_t> remote_ownership_find(std::string_view uuid, std::uint8_t kind);
  // Erases the record only while it still names this owner.
  void remote_ownership_release(std::string_view uuid, std::uint8_t kind, std::uint64_t owner);
  // Both records of the client, then its app-replacement confirmation.
  void remote_ownership_clear_client(std::string_view uuid);
  remote_ownership_state_t remote_ownership_state(std::string_view uuid);
  // The Remote Input owner records of the list, in order.
  std::vector<rtsp_stream::pending_policy::pending_owner_t> remote_input_ownerships(
    const std::vector<rtsp_stream::pending_policy::pending_owner_t> &owners);

  // Replaces all six hooks.
  void set_remote_monitor_hooks(remote_monitor_hooks_t hooks);

  // Ask the hook `request` for the client's Remote Monitor display in `mode`
  // ("<width>x<height>@<hz>"); without hooks the topology is not ready.
  remote_monitor_prepare_result_t prepare_remote_monitor(std::string_view uuid, std::string_view name, bool hdr,
                                                         std::string_view mode, std::uint64_t generation);
  // Hook `release`: drops the display of that lease generation only.
  void release_remote_monitor(std::string_view uuid, std::uint64_t generation, std::string_view reason);
  // Hook `disconnect`: drops the client's display whatever its generation.
  void disconnect_remote_monitor(std::string_view uuid);

  // ---- confirmations ----

  struct confirmation_t {
    std::uint64_t key = 0;  // start stamp of the running application when armed
    std::int32_t app_id = 0;
    std::chrono::steady_clock::time_point deadline;  // armed + 60 s
  };

  // Client uuid -> armed confirmation; each guarded by its own mutex.
  extern std::unordered_map<std::string, confirmation_t> terminate_confirmations;
  extern std::mutex terminate_confirmations_mutex;
  extern std::unordered_map<std::string, confirmation_t> app_replacement_confirmations;
  extern std::mutex app_replacement_confirmations_mutex;

  inline constexpr std::chrono::seconds confirmation_window {60};

  // True when this request confirms one armed within the window for the
  // same generation and app; otherwise arms a fresh one and returns false.
  bool confirm_terminate(const std::string &uuid, std::uint64_t generation, std::int32_t app_id,
                         std::chrono::steady_clock::time_point now);
  bool confirm_app_replacement(const std::string &uuid, std::uint64_t generation, std::int32_t app_id,
                               std::chrono::steady_clock::time_point now);
  void forget_app_replacement_confirmation(const std::string &uuid);

}  // namespace nvhttp
