// Host statistics: a sampler of CPU, GPU, memory and network figures for the
// web console's live view.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/utility.h"

namespace host_stats {

  class service_t {
  public:
    // Starts the sampling run; its lifetime object ends the run. Null when
    // no provider is available or a run is already going.
    std::unique_ptr<platf::deinit_t> start();

    // A configuration change: the sampler samples at once and re-reads
    // realtime_stats_enabled and realtime_stats_poll_interval_ms.
    void wake();

    // Number of wake-ups so far.
    std::uint64_t wake_count();

    bool running();

    // Stream sessions, counted by session start and join under
    // activity_mutex; sampling is wanted while any streams.
    std::mutex activity_mutex;
    std::uint64_t streaming_sessions = 0;  // guarded by activity_mutex
    bool sampling_wanted();

    // What the provider read of the host when the service started; empty
    // texts while no provider reads them.
    struct host_description_t {
      std::string cpu_model;
      std::string gpu_model;
    };
    host_description_t host_description();

  private:
    friend void on_activity_changed();
    friend class run_t;

    std::mutex mutex_;
    std::condition_variable condition_;
    std::chrono::steady_clock::time_point next_sample_;  // guarded by mutex_
    std::uint64_t wake_counter_ = 0;  // guarded by mutex_
    bool running_ = false;  // guarded by mutex_
    bool sampling_wanted_ = false;  // guarded by mutex_
    host_description_t host_description_;  // guarded by mutex_
  };

  // The process-wide service.
  service_t &service();

  // The count of streaming sessions changed: recomputes whether sampling is
  // wanted and wakes the sampler. The caller holds activity_mutex.
  void on_activity_changed();

}  // namespace host_stats
