// Host statistics: a sampler of CPU, GPU, memory and network figures for the
// web console's live view.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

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

  private:
    friend class run_t;

    std::mutex mutex_;
    std::condition_variable condition_;
    std::chrono::steady_clock::time_point next_sample_;  // guarded by mutex_
    std::uint64_t wake_counter_ = 0;  // guarded by mutex_
    bool running_ = false;  // guarded by mutex_
  };

  // The process-wide service.
  service_t &service();

}  // namespace host_stats
