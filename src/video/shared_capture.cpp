// The shared synced capture: one capture thread fanning its images out to
// one encode loop per listed session, and a thread that starts those loops
// and hands each session back when its loop has ended.
#include "video/shared_capture.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/logging.h"
#include "video/capture.h"

namespace video {

  namespace {

    class shared_capture_t {
    public:
      explicit shared_capture_t(sync_session_queue_t &queue): queue_ {queue} {}

      shared_capture_t(const shared_capture_t &) = delete;
      shared_capture_t &operator=(const shared_capture_t &) = delete;

      ~shared_capture_t() { stop(); }

      bool start(encoder_t &encoder) {
        const bool started = capture_.start(encoder, [this] {
          {
            std::lock_guard lk {queue_.mutex};
            capture_ended_ = true;
          }
          queue_.cv.notify_all();
        });
        if (!started) {
          return false;
        }
        try {
          thread_ = std::thread {[this] { run(); }};
        } catch (const std::system_error &err) {
          QM_LOG(error) << "Could not start the shared capture: " << err.what();
          capture_.stop();
          return false;
        }
        return true;
      }

      void stop() {
        {
          std::lock_guard lk {queue_.mutex};
          ending_ = true;
          queue_.state = sync_session_queue_t::stopped;
        }
        queue_.cv.notify_all();
        if (thread_.joinable()) {
          thread_.join();
        }
        capture_.stop();
      }

    private:
      struct worker_t {
        std::thread thread;
        bool done = false;  // guarded by the queue's mutex
      };

      // One session's encode loop on the shared capture thread's images.
      void encode(sync_session_ctx_t &session) {
        pthread_setname_np(pthread_self(), "video::encode");
        const encode_posts_t posts {
          session.shutdown_event,
          session.video_packets,
          session.idr_events,
          session.invalidate_ref_frames_events,
          session.dynamic_bitrate_events,
          session.touch_port_events,
          session.hdr_events,
        };
        encode_cycle(capture_, posts, nullptr, session.config, session.channel_data);
        {
          std::lock_guard lk {queue_.mutex};
          workers_[&session].done = true;
        }
        queue_.cv.notify_all();
      }

      // Starts a loop for every newly listed session and hands back every
      // session whose loop has ended, until stopped.
      void run() {
        pthread_setname_np(pthread_self(), "video::sync");
        std::unique_lock lk {queue_.mutex};
        while (!ending_) {
          for (auto it = queue_.sessions.begin(); it != queue_.sessions.end();) {
            const auto w = workers_.find(&*it);
            if (w == workers_.end() || !w->second.done) {
              ++it;
              continue;
            }
            if (w->second.thread.joinable()) {
              w->second.thread.join();  // it has nothing left to do but return
            }
            workers_.erase(w);
            const auto join = it->join_event;
            it = queue_.sessions.erase(it);
            join->raise(true);
          }
          if (capture_ended_) {
            // The capture thread has stopped every consumer it had; sessions
            // that come now are turned away until the last user restarts it.
            queue_.state = sync_session_queue_t::stopped;
          } else if (queue_.sessions.empty()) {
            queue_.state = sync_session_queue_t::idle;
          }
          for (auto &session : queue_.sessions) {
            if (workers_.contains(&session)) {
              continue;
            }
            auto &w = workers_[&session];
            try {
              w.thread = std::thread {[this, &session] { encode(session); }};
            } catch (const std::system_error &err) {
              QM_LOG(error) << "Could not start an encode loop on the shared capture: " << err.what();
              session.shutdown_event->raise(true);
              w.done = true;
            }
          }
          if (!std::any_of(workers_.begin(), workers_.end(), [](const auto &w) { return w.second.done; })) {
            queue_.cv.wait(lk);
          }
        }

        // Only reached once nobody uses the capture, so normally nothing is
        // left; should anything be, it ends like any other session.
        std::vector<std::thread> left;
        for (auto &session : queue_.sessions) {
          session.shutdown_event->raise(true);
        }
        for (auto &[_, w] : workers_) {
          if (w.thread.joinable()) {
            left.push_back(std::move(w.thread));
          }
        }
        lk.unlock();
        for (auto &t : left) {
          t.join();
        }
        lk.lock();
        for (auto &session : queue_.sessions) {
          session.join_event->raise(true);
        }
        queue_.sessions.clear();
        workers_.clear();
      }

      sync_session_queue_t &queue_;
      capture_thread_ctx_t capture_;
      std::thread thread_;
      bool ending_ = false;  // guarded by the queue's mutex
      bool capture_ended_ = false;  // guarded by the queue's mutex
      std::map<const sync_session_ctx_t *, worker_t> workers_;  // guarded by the queue's mutex
    };

    // The running shared capture; guarded by the state's mutex.
    std::unique_ptr<shared_capture_t> running;

  }  // namespace

  shared_capture_state_t &shared_capture_state() {
    static shared_capture_state_t state;
    return state;
  }

  int start_shared_capture(sync_session_queue_t &queue) {
    // The same encoder serves every session of this capture: its images
    // have that encoder's memory type.
    encoder_t *encoder = chosen_encoder.load();
    if (!encoder) {
      QM_LOG(error) << "No encoder available for the shared capture";
      return -1;
    }
    auto capture = std::make_unique<shared_capture_t>(queue);
    if (!capture->start(*encoder)) {
      return -1;
    }
    running = std::move(capture);
    return 0;
  }

  void stop_shared_capture() {
    if (running) {
      running->stop();
      running.reset();
    }
  }

  void release_shared_capture_state() {
    auto &state = shared_capture_state();
    std::lock_guard lk {state.mutex};
    if (state.users <= 0 || --state.users > 0) {
      return;
    }
    if (state.stop) {
      state.stop();
    }
    std::lock_guard queue_lock {state.queue.mutex};
    state.queue.state = sync_session_queue_t::stopped;
    state.queue.sessions.clear();
  }

}  // namespace video
