// Whether anything is streaming: the test that decides between applying a
// configuration change now and deferring it until the host is idle.
#pragma once

namespace stream {

  // The tests of any_session_active, in the order they are asked. They live
  // in the servers above the configuration, so main hands them in before
  // any of those servers starts; a test not handed in counts as idle.
  struct activity_probes_t {
    bool (*pending_launches)() = nullptr;  // the RTSP pending-launch registry is not empty
    int (*startups_in_flight)() = nullptr;  // RTSP session start-ups queued (how many)
    bool (*rtsp_sessions)() = nullptr;  // the RTSP server holds stream sessions
    bool (*running_sessions)() = nullptr;  // stream sessions are counted as running
    bool (*rtsp_teardowns)() = nullptr;  // stream session teardowns are in progress
    bool (*preview_sessions)() = nullptr;  // a browser-preview session is active
    bool (*preview_capture)() = nullptr;  // the browser-preview capture runs
    bool (*preview_teardowns)() = nullptr;  // browser-preview teardowns are in progress
  };

  void set_activity_probes(const activity_probes_t &probes);

  // A copy of the probes installed now.
  activity_probes_t installed_activity_probes();

  // True while any stream exists, is being set up or is being torn down.
  bool any_session_active();

}  // namespace stream
