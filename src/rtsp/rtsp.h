// RTSP session negotiation: the server that turns a pending launch into a
// running stream session, and the pending-launch registry the GameStream
// server hands its launches to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "session/launch_session.h"

namespace rtsp_stream {

  // Thread body of the RTSP server: serves until the process-wide "shutdown"
  // event holds a value, then returns.
  void start();

  // Stops and joins stream sessions: every one (and, unless `keep_pending`,
  // the pending launches first) with `all`, otherwise only those already
  // stopping.
  void stop_sessions(bool all, bool keep_pending);

  // Stream sessions the server holds (read under its session mutex).
  int session_count();

  // Whether a launch waits for its client (read under launch_mutex).
  bool has_pending_launches();

  // Session start-ups queued by ANNOUNCE and not yet finished.
  int startups_in_flight();

  // Leaves the stream lifecycle gate entered by adding a user to it.
  void lifecycle_gate_leave();

  // ---- pending launches ----

  // At most this many launches wait at once.
  inline constexpr std::size_t max_pending_launches = 8;

  // Guards the pending launches and plaintext_rtsp_warning.
  extern std::mutex launch_mutex;
  // The latest refusal caused by plaintext RTSP source-address routing;
  // empty until there is one. Guarded by launch_mutex.
  extern std::string plaintext_rtsp_warning;

  // Registers the launch as pending until its client connects or
  // ping_timeout passes; false when refused (empty record or id 0, registry
  // full, an id already pending, or a second plaintext launch from one
  // source address).
  bool queue_launch_session(std::shared_ptr<launch_session_t> launch);

  // What stop_client_sessions ended.
  struct client_stop_t {
    bool stopped_any = false;
    std::vector<std::uint8_t> pending_kinds;
    std::vector<std::uint64_t> pending_owners;
  };

  // Drops the client's pending launches and ends its stream sessions; an
  // empty uuid does nothing.
  client_stop_t stop_client_sessions(const std::string &client_id);

  // Ends the pending launches and sessions of `kind`, of that client when
  // the filter is not empty and of that owner with `match_owner`; takes the
  // stream lifecycle gate unless `gate_held`. True when it found any.
  bool terminate_owned_sessions(std::string_view client_filter, std::uint8_t kind, std::uint64_t owner, bool match_owner,
                                bool gate_held);

  // Every application launch and session (kind 3) of every client.
  bool terminate_app_sessions(bool gate_held);

  // The client uuid of every stream session, one entry per session.
  std::vector<std::string> connected_client_ids();

}  // namespace rtsp_stream
