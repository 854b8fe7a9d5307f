// RTSP session negotiation: the server that turns a pending launch into a
// running stream session, and the pending-launch registry the GameStream
// server hands its launches to.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "session/launch_session.h"
#include "stream/config.h"

namespace stream {
  struct session_t;
}

namespace rtsp_stream {

  // What an accepted ANNOUNCE hands to the session start-up.
  struct startup_request_t {
    std::shared_ptr<launch_session_t> launch_copy;  // private copy of the launch record
    stream::config_t config;
    std::string peer_address;
    std::string client_id;
    int seq = 0;
    std::array<std::uint8_t, 16> display_id {};
    bool encrypted_rtsp = false;  // the launch negotiates over rtspenc://
  };

  // What the start-up reports; the ANNOUNCE reply follows from it (200 only
  // for a session that started).
  struct startup_outcome_t {
    bool discarded = false;  // the launch was no longer pending (503)
    bool failed = true;  // 500 unless the session started
    std::string error;
  };

  // Runs on the RTSP server's start-up worker with the stream lifecycle gate
  // held; tests install their own.
  using session_startup_t = std::function<startup_outcome_t(startup_request_t &)>;
  void set_session_startup(session_startup_t startup);

  // The start-up in use when none is installed: builds the stream session,
  // starts it and registers it.
  startup_outcome_t start_stream_session(startup_request_t &request);

  // Records a client as just seen (the paired-client store installs it at
  // start-up; nothing before).
  using client_seen_hook_t = void (*)(std::string_view client_id);
  void set_client_seen_hook(client_seen_hook_t hook);
  void touch_client(std::string_view client_id);

  // Thread body of the RTSP server: serves until the process-wide "shutdown"
  // event holds a value, then returns.
  void start();

  // Stops and joins stream sessions: every one (and, unless `keep_pending`,
  // the pending launches first) with `all`, otherwise only those already
  // stopping.
  void stop_sessions(bool all, bool keep_pending);

  // Stream sessions the server holds (read under its session mutex).
  int session_count();

  // The registered sessions, in registry order.
  std::vector<std::shared_ptr<stream::session_t>> registered_sessions();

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
  // source address). A client holds one pending launch of each kind: its
  // newer launch replaces its older one (which leaves as if it expired), so
  // one client cannot fill the registry for everyone else.
  bool queue_launch_session(std::shared_ptr<launch_session_t> launch);

  // Removes the pending launch with this id once its control stream has
  // connected; posts an expiry pass either way.
  void clear_launch_session(std::uint32_t id);

  // The same, run later on the RTSP I/O thread (dropped when no server
  // runs): for callers that must not wait for the lifecycle gate.
  void clear_launch_session_later(std::uint32_t id);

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
