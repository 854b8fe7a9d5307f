// Pending-launch registry internals shared by the RTSP server's files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/launch_session.h"

namespace rtsp_stream::detail {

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
