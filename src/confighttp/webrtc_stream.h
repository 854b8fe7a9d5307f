// Browser preview (WebRTC) sessions of the web console.
#pragma once

#include <atomic>

namespace webrtc_stream {

  // True while a browser-preview session is active.
  bool has_active_sessions();

  // Set while the preview capture runs.
  extern std::atomic<bool> capture_active;

  // Preview capture teardowns in progress.
  extern std::atomic<int> capture_teardowns;

}  // namespace webrtc_stream
