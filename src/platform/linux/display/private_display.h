// Private virtual displays: the manager's record and shutdown gate, the
// reservations of private outputs, KScreen access and the hooks the remote
// display topology runs against them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/linux/display/private_connectors.h"
#include "platform/linux/display/topology_coordinator.h"

namespace platf::linux_private_display {

  // Set once by begin_shutdown, never cleared.
  extern std::atomic<bool> shutting_down;
  // Guarded steps run holding it shared; begin_shutdown takes it exclusively
  // once so that they finish first.
  extern std::shared_mutex shutdown_lock;

  // Marks the private-display manager as shutting down and waits until every
  // user holding its shared lock has finished. Safe to call more than once.
  void begin_shutdown();

  // The private display manager's record, one per process.
  struct state_t {
    std::mutex mutex;
    // Everything below but `generation` is guarded by `mutex`.
    std::optional<nlohmann::json> saved_topology;
    std::map<std::string, std::string> reservations;  // reservation key -> output name
    std::map<std::string, double> remembered_scales;
    std::set<std::string> connected_keys;
    // Raised atomically without `mutex`; a delayed restore runs only while it
    // is unchanged.
    std::atomic<std::uint64_t> generation {0};
  };

  state_t &state();

  // What a stopped stream (or a cleared launch) tells the display side.
  struct stop_record_t {
    int teardowns = 0;  // teardowns the caller still accounts for
    bool pending_launches_changed = false;  // run a deferred reload once idle
    bool paused = false;
    std::optional<std::array<std::uint8_t, 16>> display_id;
  };

  // Completes the topology's deferred releases, then decides about an active
  // private display; true when it handled one, false when there was none or
  // it deferred.
  bool on_stream_stopped(const stop_record_t &record);

  // Reserves an output for `key` and returns a connected private output that
  // no other key holds (the preferred one when given), or nothing. The
  // caller holds state().mutex.
  std::optional<std::string> pick_output(state_t &state, const std::string &key, const std::optional<std::string> &preferred,
                                         bool exclusive);

  // The output reserved for "client:" + client_id, or nothing.
  std::optional<std::string> reserved_output_for_client(const std::string &client_id);

  // Releases the client's reservation and disconnects its output unless no
  // distinct capture-ready output would remain; true once the reservation
  // is gone (or never existed, or shutdown has begun).
  bool release_client_output(const std::string &client_id);

  // The KScreen output configuration, or nothing when it cannot be read.
  std::optional<nlohmann::json> query_kscreen();

  // The element of document["outputs"] whose "name" is `name`, or null.
  const nlohmann::json *find_kscreen_output(const nlohmann::json &document, const std::string &name);

  // Runtime hooks of the remote display topology.
  // HDR decision for a client's reserved output; changes only mode.hdr.
  void remote_check_hdr(const std::string &client_id, remote_display_topology::mode_t &mode);
  // Applies a composed topology to the outputs; true on success.
  bool remote_apply_composed_topology(const std::vector<remote_display_topology::node_t> &nodes);
  // The client's output name once it is capture-ready in `mode`.
  std::optional<std::string> remote_current_mode(const std::string &client_id, const remote_display_topology::mode_t &mode);

}  // namespace platf::linux_private_display
