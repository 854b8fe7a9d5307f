// The shared synced capture: one capture thread for every stream session
// that needs no capture of its own, each session encoded by its own loop on
// that thread's images. Sessions join through the process-wide state below
// and wait for their join event; the last one to leave stops it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "foundation/mail.h"
#include "input/touch_port.h"
#include "video/packets.h"
#include "video/video.h"

namespace video {

  // One session in the shared capture.
  struct sync_session_ctx_t {
    // Raised (or stopped) by the shared capture once it is done with this
    // session; the session's video thread waits on it.
    std::shared_ptr<safe::event_t<bool>> join_event;
    safe::mail_raw_t::event_t<bool> shutdown_event;  // the session's "shutdown"
    packet_queue_t video_packets;  // the process-wide queue
    safe::mail_raw_t::event_t<bool> idr_events;
    hdr_event_t hdr_events;
    safe::mail_raw_t::event_t<input::touch_port_t> touch_port_events;
    safe::mail_raw_t::event_t<int> dynamic_bitrate_events;
    // The encode loop answers reference-frame invalidations too: without it
    // a lost frame would never be repaired on a shared capture.
    safe::mail_raw_t::event_t<std::pair<std::int64_t, std::int64_t>> invalidate_ref_frames_events;
    config_t config;
    void *channel_data = nullptr;
  };

  // The sessions a shared capture serves, in arrival order. A session stays
  // listed until the capture is done with it.
  struct sync_session_queue_t {
    static constexpr std::uint8_t stopped = 0;
    static constexpr std::uint8_t idle = 1;  // running, nobody listed
    static constexpr std::uint8_t ready = 2;  // running, sessions listed

    std::uint8_t state = stopped;  // guarded by mutex
    std::size_t capacity = 0;
    std::mutex mutex;
    std::condition_variable cv;  // woken when a session is listed or the queue stops
    std::list<sync_session_ctx_t> sessions;  // guarded by mutex
  };

  // The real operations of the shared capture state.
  int start_shared_capture(sync_session_queue_t &queue);
  void stop_shared_capture();

  struct shared_capture_state_t {
    // Starts serving `queue` (already running, bound and empty); 0 on
    // success. Runs under `mutex`.
    std::function<int(sync_session_queue_t &)> start = start_shared_capture;
    // Ends what start began, once no session uses it; runs under `mutex`.
    std::function<void()> stop = stop_shared_capture;
    std::mutex mutex;
    int users = 0;  // guarded by mutex
    sync_session_queue_t queue;  // set up under mutex by the first user
  };

  // The process-wide state; its operations start and stop the real shared
  // capture (tests may put their own in while nobody uses it).
  shared_capture_state_t &shared_capture_state();

  // Drops one user under the state's mutex; the last runs the stop
  // operation and clears the queue.
  void release_shared_capture_state();

}  // namespace video
