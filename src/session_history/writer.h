// The history writer: the commands producers hand it, its four bounded
// queues, its thread and the batches it applies, and its status.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session_history/records.h"

namespace session_history {

  enum class delete_result_e : std::int32_t {
    deleted = 0,  // the row went, with its samples and events
    not_found = 1,  // no row had that uuid
    active = 2,  // still streaming; nothing queued (the console's answer)
    unavailable = 3,  // history off or the command refused (the console's answer)
    timed_out = 4,  // no answer in time (the console's answer)
    failed = 5,  // the delete or its transaction failed, or the database was closed
  };

  // A snapshot; the counters and queue lengths are read one by one.
  struct writer_status_t {
    bool available = false;  // the writer runs with an open connection
    bool degraded = false;  // a sample was dropped or a batch failed since init
    std::uint64_t dropped_samples = 0;
    std::uint64_t failed_writes = 0;
    std::uint64_t pending_control_commands = 0;
    std::uint64_t pending_priority_commands = 0;
    std::uint64_t pending_regular_commands = 0;
    std::uint64_t pending_samples = 0;
  };

  namespace writer {

    enum class cmd_kind_e : std::int32_t {
      begin_session = 0,
      end_session = 1,
      delete_session = 2,
      sample = 3,
      event = 4,
      prune = 5,
    };

    // One flat command whatever its kind; moved, never copied.
    struct write_cmd_t {
      cmd_kind_e kind = cmd_kind_e::prune;
      std::uint64_t sequence = 0;  // stamped by enqueue
      registered_session_t session;  // begin_session
      session_sample_t sample;  // sample
      session_event_t event;  // event
      std::string uuid;  // end_session, delete_session
      std::shared_ptr<std::promise<delete_result_e>> delete_done;
      std::shared_ptr<std::promise<bool>> prune_done;

      write_cmd_t() = default;
      write_cmd_t(write_cmd_t &&) = default;
      write_cmd_t &operator=(write_cmd_t &&) = default;
      write_cmd_t(const write_cmd_t &) = delete;
      write_cmd_t &operator=(const write_cmd_t &) = delete;
    };

    // Completions met in a batch, answered once the batch's outcome is known.
    struct delete_completion_t {
      std::shared_ptr<std::promise<delete_result_e>> promise;
      delete_result_e result = delete_result_e::failed;
    };
    struct bool_completion_t {
      std::shared_ptr<std::promise<bool>> promise;
      bool ok = false;
    };

    constexpr std::size_t control_capacity = 512;
    constexpr std::size_t priority_capacity = 1024;
    constexpr std::size_t sample_capacity = 4096;
    // Samples taken into one batch while the writer runs.
    constexpr std::size_t samples_per_batch = 128;

    extern std::mutex queue_mutex;
    extern std::condition_variable queue_cv;
    // Guarded by queue_mutex.
    extern std::deque<write_cmd_t> control_queue;  // begin, end, delete, prune
    extern std::deque<write_cmd_t> priority_queue;  // events
    extern std::deque<write_cmd_t> regular_queue;  // no kind is filed here
    extern std::deque<write_cmd_t> sample_queue;

    extern std::atomic<bool> running;
    extern std::atomic<bool> db_open;  // the write connection is open
    extern std::atomic<std::uint64_t> next_sequence;
    extern std::atomic<std::uint64_t> dropped_samples;
    extern std::atomic<std::uint64_t> failed_writes;
    extern std::atomic<bool> degraded;

    // Files the command in its queue; false when refused or dropped. Silent
    // while history is off; full queues log.
    bool enqueue(write_cmd_t &&command);

    // The thread body: batches until `running` is cleared, then one final
    // flush of everything still queued.
    void run();

    // Applies a batch in one transaction; when a command's statement fails
    // it, each command is applied again in a transaction of its own. True
    // when everything was committed. Writer thread only.
    bool apply_batch(std::vector<write_cmd_t> &batch);

    // Moves the samples and events of the command's session queued before it
    // into the batch, ahead of it. Caller holds queue_mutex.
    void pull_session_backlog(const write_cmd_t &command, std::vector<write_cmd_t> &batch);

    // Starts the thread (init only); joins it (stop_writer only).
    void start();
    void join();

  }  // namespace writer

  // History enabled by configuration, the writer running, the database open.
  bool is_enabled();

  writer_status_t writer_status();

  // Queues a prune; nothing while history is off.
  void schedule_prune();

  // Stops new commands, lets the thread flush what is queued, joins it and
  // closes the write connection. Caller holds lifecycle_mutex.
  void stop_writer();

}  // namespace session_history
