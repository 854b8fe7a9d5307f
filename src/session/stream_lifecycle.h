// The stream lifecycle gate: serialises changes of the running stream
// against launches, resumes, session ends and configuration changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace nvhttp {

  extern std::mutex stream_lifecycle_mutex;

  // Stream session teardowns running now (changed only by session join).
  extern std::atomic<std::int32_t> rtsp_teardowns_in_progress;

  // Lifecycle work in flight: each user adds 1 before it waits for the gate
  // and leaves with rtsp_stream::lifecycle_gate_leave.
  extern std::atomic<std::int32_t> stream_lifecycle_users;

}  // namespace nvhttp
