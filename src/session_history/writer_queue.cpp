// The writer's queues: filing commands, the status, starting and stopping
// its thread.
#include "session_history/writer.h"

#include <pthread.h>

#include <thread>

#include "session_history/database.h"

namespace session_history {

  namespace writer {

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<write_cmd_t> control_queue;
    std::deque<write_cmd_t> priority_queue;
    std::deque<write_cmd_t> regular_queue;
    std::deque<write_cmd_t> sample_queue;

    std::atomic<bool> running {false};
    std::atomic<bool> db_open {false};
    std::atomic<std::uint64_t> next_sequence {0};
    std::atomic<std::uint64_t> dropped_samples {0};
    std::atomic<std::uint64_t> failed_writes {0};
    std::atomic<bool> degraded {false};

    namespace {
      std::thread worker;  // guarded by lifecycle_mutex (the exit handler runs alone)
    }

    bool enqueue(write_cmd_t &&command) {
      {
        std::unique_lock lk {queue_mutex};
        {
          std::lock_guard settings_lk {settings_mutex};
          if (!settings.enabled) {
            return false;
          }
        }
        if (!running.load() || !db_open.load()) {
          return false;
        }
        command.sequence = next_sequence.fetch_add(1);
        switch (command.kind) {
          case cmd_kind_e::begin_session:
          case cmd_kind_e::end_session:
          case cmd_kind_e::delete_session:
          case cmd_kind_e::prune:
            if (control_queue.size() >= control_capacity) {
              lk.unlock();
              log_line_t {3} << "session_history: control writer queue is full; rejecting command";
              return false;
            }
            control_queue.push_back(std::move(command));
            break;
          case cmd_kind_e::sample:
            if (sample_queue.size() >= sample_capacity) {
              dropped_samples.fetch_add(1);
              degraded.store(true);
              lk.unlock();
              log_line_t {2} << "session_history: dropping sample because writer sample queue is full";
              return false;
            }
            sample_queue.push_back(std::move(command));
            break;
          default:
            // Events, and any value outside the known kinds.
            if (priority_queue.size() >= priority_capacity) {
              lk.unlock();
              log_line_t {3} << "session_history: priority writer queue is full; rejecting command";
              return false;
            }
            priority_queue.push_back(std::move(command));
            break;
        }
      }
      queue_cv.notify_one();
      return true;
    }

    void start() {
      worker = std::thread {run};
      pthread_setname_np(worker.native_handle(), "history_writer");
    }

    void join() {
      if (worker.joinable()) {
        worker.join();
      }
    }

  }  // namespace writer

  // Read from the atomics that enqueue checks, not under db_mutex: the
  // console asks while the writer may hold that mutex for a long batch.
  bool is_enabled() {
    std::lock_guard settings_lk {settings_mutex};
    return settings.enabled && writer::running.load() && writer::db_open.load();
  }

  writer_status_t writer_status() {
    writer_status_t status;
    status.available = writer::running.load() && writer::db_open.load();
    {
      std::lock_guard lk {writer::queue_mutex};
      status.pending_control_commands = writer::control_queue.size();
      status.pending_priority_commands = writer::priority_queue.size();
      status.pending_regular_commands = writer::regular_queue.size();
      status.pending_samples = writer::sample_queue.size();
    }
    status.degraded = writer::degraded.load();
    status.dropped_samples = writer::dropped_samples.load();
    status.failed_writes = writer::failed_writes.load();
    return status;
  }

  void schedule_prune() {
    writer::write_cmd_t command;
    command.kind = writer::cmd_kind_e::prune;
    writer::enqueue(std::move(command));
  }

}  // namespace session_history
