// Pending-launch registry internals shared by the RTSP server's files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/display/private_display.h"
#include "session/launch_session.h"

namespace rtsp_stream::detail {

  using display_id_t = std::array<std::uint8_t, 16>;

  // Runs `body` holding the stream lifecycle gate, taken the way every RTSP
  // path takes it.
  void with_lifecycle_gate(const std::function<void()> &body);

  // Tells the display side that the pending launches changed (a deferred
  // reload may run once idle), naming the launch's display; an all-zero id
  // names none.
  void pending_stop_notice(std::optional<display_id_t> display_id);

  // Where the stop notices go; empty: the private-display logic. Tests
  // record them.
  using stop_notice_sink_t = std::function<void(const platf::linux_private_display::stop_record_t &)>;
  void set_stop_notice_sink(stop_notice_sink_t sink);

  // Drops every pending launch and tells the display side when any was
  // pending. Takes the stream lifecycle gate.
  void clear_launch_sessions();

  // Where an accepted connection may go: the plaintext launch of its address
  // (none when ambiguous) and every encrypted launch, in registry order.
  struct route_t {
    std::shared_ptr<launch_session_t> plaintext;
    std::vector<std::shared_ptr<launch_session_t>> encrypted;
    // Some pending launch names the address (its client's, or the one that
    // reserved it), encrypted launches included.
    bool named = false;
  };
  route_t route_connection(const std::string &peer_address);

  // Reservations of a matched launch for a connection; empty when the launch
  // is gone or belongs to another address.
  std::shared_ptr<launch_session_t> reserve_plaintext(const std::shared_ptr<launch_session_t> &launch, const std::string &peer_address);
  std::shared_ptr<launch_session_t> reserve_encrypted(const std::shared_ptr<launch_session_t> &launch);

  // ANNOUNCE's claim of a live launch: false when it is gone or claimed.
  bool claim_startup(const launch_session_t &launch);
  void release_startup_claim(const launch_session_t &launch);
  // The launch is still pending and not expired.
  bool find_live_launch(const launch_session_t &launch);

  // One expiry pass (gate, expiry, settling); returns the earliest
  // remaining expiry, for the server's timer.
  std::optional<std::chrono::steady_clock::time_point> expire_pending_launches();

  // Called after a launch was queued from outside the I/O thread, so the
  // server re-arms its expiry timer.
  void set_registry_changed_hook(std::function<void()> hook);

}  // namespace rtsp_stream::detail

namespace stream {
  struct session_t;
}

namespace rtsp_stream::detail {

  using session_ptr_t = std::shared_ptr<stream::session_t>;

  // Registers a started session under its client identity (none when empty).
  void register_session(const session_ptr_t &session, const std::string &client_id);

  // Takes out of the registry, under its mutex, every session `pick` chooses,
  // in registry order.
  std::vector<session_ptr_t> take_sessions(const std::function<bool(stream::session_t &, const std::string *client)> &pick);

  // Stops and joins each, one after another, with no registry mutex held.
  void end_sessions(const std::vector<session_ptr_t> &sessions, bool gate_held, bool client_disconnected);

}  // namespace rtsp_stream::detail
