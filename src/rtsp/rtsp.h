// RTSP session negotiation: the server that turns a pending launch into a
// running stream session.
#pragma once

namespace rtsp_stream {

  // Thread body of the RTSP server: serves until the process-wide "shutdown"
  // event holds a value, then returns.
  void start();

  // Stops and joins stream sessions: every one (and the pending launches)
  // with `all`, otherwise only those already stopping.
  void stop_sessions(bool all, bool keep_pending);

  // Stream sessions the server holds (read under its session mutex).
  int session_count();

  // Whether a launch waits for its client (read under the registry's mutex).
  bool has_pending_launches();

  // Session start-ups queued by ANNOUNCE and not yet finished.
  int startups_in_flight();

  // Leaves the stream lifecycle gate entered by adding a user to it.
  void lifecycle_gate_leave();

}  // namespace rtsp_stream
