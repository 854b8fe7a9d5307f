// Private virtual displays: the manager's record and its reservations of
// private outputs, connecting them through the broker, activating one for a
// launch, the start-up clean-up and the hooks the remote display topology
// runs against them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/display/display_device.h"
#include "platform/linux/display/kscreen.h"
#include "platform/linux/display/private_connectors.h"
#include "platform/linux/display/shutdown_gate.h"
#include "platform/linux/display/stream_stop.h"
#include "platform/linux/display/topology_coordinator.h"

namespace rtsp_stream {
  struct launch_session_t;
}

namespace platf::linux_private_display {

  // The private display manager's record, one per process.
  struct state_t {
    std::mutex mutex;
    // Everything below but `generation` is guarded by `mutex`.
    std::optional<nlohmann::json> saved_topology;  // the desktop before the first change
    std::map<std::string, std::string> reservations;  // reservation key -> output name
    std::map<std::string, double> remembered_scales;  // reservation key -> scale (0.25..5)
    std::set<std::string> connected_keys;  // keys whose output this manager connected
    // Raised atomically without `mutex`; a delayed restore runs only while it
    // is unchanged.
    std::atomic<std::uint64_t> generation {0};

    // Keeps the snapshot of `document`. Caller holds `mutex`.
    void save_topology(const nlohmann::json &document);
    // Remembers (and persists) the scale of an enabled, connected output.
    // Caller holds `mutex`.
    void remember_output_scale(const std::string &key, const nlohmann::json *output);
  };

  state_t &state();

  // Disconnects a private connector through the broker; true also for other
  // names and once shutdown has begun.
  bool disconnect_private_output(const std::string &name);

  // Keeps the desktop snapshot (when none is kept yet), connects the
  // connector and waits until KScreen lists it connected. Caller holds
  // state().mutex.
  bool connect_and_publish(std::optional<nlohmann::json> &saved_topology, const std::string &name);

  // The configured private outputs (video.dd.virtual_display_outputs),
  // copied under config_lock: taken before state().mutex, which comes after
  // config_lock.
  std::vector<std::string> configured_outputs();

  // The output reserved for `key`, reconnected when needed; else a free one
  // (or, in shared mode, the oldest reservation's), from `configured`
  // (configured_outputs) or, when that is empty, the private connectors.
  // Caller holds state().mutex.
  std::optional<std::string> pick_output(state_t &state, const std::string &key, bool exclusive, bool shared_mode,
                                         const std::vector<std::string> &configured);

  // The output reserved for "client:" + client_id, or nothing.
  std::optional<std::string> reserved_output_for_client(const std::string &client_id);

  // Releases the client's reservation and disconnects its output unless no
  // distinct capture-ready output would remain; true once the reservation
  // is gone (or never existed, or shutdown has begun).
  bool release_client_output(const std::string &client_id);

  // "shared", "client:" + the launch's display identity (else its
  // certificate identity), or "session:" + its number.
  std::string reservation_key(const rtsp_stream::launch_session_t &session, bool shared);

  // The scale to restore on the key's output (remembered or persisted).
  // Caller holds state().mutex.
  std::optional<double> saved_scale(state_t &state, const std::string &key);

  // Runtime hooks of the remote display topology; they read the
  // configuration from `settings` (the forms without it read a copy first).
  // HDR decision for a client's reserved output; changes only mode.hdr.
  void remote_check_hdr(const std::string &client_id, const remote_display_topology::hook_settings_t &settings,
                        remote_display_topology::mode_t &mode);
  void remote_check_hdr(const std::string &client_id, remote_display_topology::mode_t &mode);
  // Applies a composed topology to the outputs; true on success.
  bool remote_apply_composed_topology(const std::vector<remote_display_topology::node_t> &nodes,
                                      const remote_display_topology::hook_settings_t &settings);
  bool remote_apply_composed_topology(const std::vector<remote_display_topology::node_t> &nodes);
  // The client's output name once it is capture-ready in `mode`.
  std::optional<std::string> remote_capture_output(const std::string &client_id, const remote_display_topology::mode_t &mode);

  // After a failed configuration: true when the launch's output can be
  // captured as it is (the record then says so).
  bool continue_with_current_output(rtsp_stream::launch_session_t &session);

  // Configures the launch's private output (mode, scale, layout, HDR) and
  // waits until it shows that state and can be captured; true when the
  // output is usable, possibly with its current settings.
  bool apply_output(rtsp_stream::launch_session_t &session);

  // The scale as kscreen-doctor takes it ("%f").
  std::string format_scale(double scale);
  // The automatic scale: min(w, h) / 864 rounded to the nearest of the
  // usual steps, ties going to the smaller one.
  double automatic_scale(std::int64_t w, std::int64_t h);

  // `argument` sets the position of the output `prefix` ("output.NAME.").
  bool is_position_argument(const std::string &prefix, const std::string &argument);

  // Brings the private output pool back to a clean state at start-up; true
  // when it is ready.
  bool cleanup_private_outputs();

  // The connected outputs; with `detailed`, enabled ones carry their mode,
  // scale, position, HDR state and refresh rates. Nothing when KScreen
  // cannot be read.
  std::optional<std::vector<display_device::EnumeratedDevice>> enumerate_devices(bool detailed);

}  // namespace platf::linux_private_display
