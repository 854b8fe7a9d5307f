// The delayed restore: one owned worker thread that sleeps until the latest
// scheduled restore is due, woken early by a new schedule, a cancel or
// shutdown, and joined at shutdown. Only the request holding the current
// revert generation can act, so keeping the latest one is enough. A stop
// waits for a restore that is running; a restart lets schedules run again.
#include "platform/linux/display/topology_restore.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/logging.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_coordinator.h"

namespace platf::linux_private_display {

  namespace {
    using clock = std::chrono::steady_clock;

    // Far enough to mean "never" without overflowing the clock.
    constexpr std::chrono::milliseconds longest_wait = std::chrono::hours {24 * 365 * 100};

    struct request_t {
      clock::time_point due;
      std::uint64_t generation = 0;
      std::string reason;
    };

    void restore_when_due(const request_t &request) {
      const auto hooks = stream_hooks();
      const auto body = [&] {
        auto &s = state();
        if (s.generation.load() != request.generation) {
          return;
        }
        if (hooks.has_stream_activity && hooks.has_stream_activity({})) {
          return;
        }
        if (!remote_display_topology::coordinator_t::instance().leased_client_ids().empty()) {
          return;
        }
        std::lock_guard lk {s.mutex};
        // Moved by a launch while the lock was awaited: not ours any more.
        std::uint64_t expected = request.generation;
        if (!s.generation.compare_exchange_strong(expected, request.generation + 1)) {
          return;
        }
        QM_LOG(info) << "Linux private display: " << request.reason << " elapsed; restoring outputs.";
        revert_now(s);
      };
      if (hooks.under_gate) {
        hooks.under_gate(body);
      } else {
        body();
      }
    }

    class revert_worker_t {
    public:
      revert_worker_t() {
        // Built first, so they outlive this worker at exit.
        (void) state();
        (void) remote_display_topology::coordinator_t::instance();
      }

      ~revert_worker_t() { stop(); }

      void schedule(request_t request) {
        std::lock_guard lk {mutex_};
        if (stopping_) {
          return;
        }
        pending_ = std::move(request);
        if (!thread_.joinable()) {
          thread_ = std::thread {[this, run = run_] { loop(run); }};
        }
        wake_.notify_all();
      }

      void wake() {
        std::lock_guard lk {mutex_};
        wake_.notify_all();
      }

      void stop() {
        std::thread thread;
        {
          std::lock_guard lk {mutex_};
          stopping_ = true;
          pending_.reset();
          // A thread of an earlier run ends even when a restart follows
          // before it has seen this stop.
          ++run_;
          std::swap(thread, thread_);
          wake_.notify_all();
        }
        if (thread.joinable()) {
          thread.join();
        }
      }

      void restart() {
        std::lock_guard lk {mutex_};
        stopping_ = false;
      }

    private:
      bool running(std::uint64_t run) const {
        return !stopping_ && run == run_;
      }

      void loop(std::uint64_t run) {
        std::unique_lock lk {mutex_};
        while (running(run)) {
          if (!pending_) {
            wake_.wait(lk);
            continue;
          }
          if (state().generation.load() != pending_->generation) {
            // Cancelled, rescheduled through another path, or restored.
            pending_.reset();
            continue;
          }
          if (clock::now() < pending_->due) {
            wake_.wait_until(lk, pending_->due);
            continue;
          }
          const auto request = std::move(*pending_);
          pending_.reset();
          lk.unlock();
          restore_when_due(request);
          lk.lock();
        }
      }

      std::mutex mutex_;
      std::condition_variable wake_;
      std::optional<request_t> pending_;  // guarded by mutex_
      bool stopping_ = false;  // guarded by mutex_
      std::uint64_t run_ = 0;  // guarded by mutex_; moved by every stop
      std::thread thread_;  // guarded by mutex_
    };

    revert_worker_t &worker() {
      static revert_worker_t instance;
      return instance;
    }
  }  // namespace

  std::chrono::milliseconds seconds_to_ms(std::int64_t seconds) {
    constexpr auto most = std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000;
    if (seconds >= most) {
      return std::chrono::milliseconds::max();
    }
    if (seconds <= -most) {
      return std::chrono::milliseconds::min();
    }
    return std::chrono::milliseconds {seconds * 1000};
  }

  void schedule_revert(std::chrono::milliseconds delay, const std::string &reason) {
    auto &w = worker();
    request_t request;
    request.generation = state().generation.fetch_add(1) + 1;
    request.due = clock::now() + std::clamp(delay, std::chrono::milliseconds::zero(), longest_wait);
    request.reason = reason;
    w.schedule(std::move(request));
  }

  void cancel_scheduled_revert() {
    state().generation.fetch_add(1);
    worker().wake();
  }

  void stop_scheduled_revert() {
    worker().stop();
  }

  void restart_scheduled_revert() {
    worker().restart();
  }

}  // namespace platf::linux_private_display
