// Single-flight admission of the stream operations (/launch, /resume,
// /cancel): at most one is queued or running; another one is refused at once
// with the busy reply instead of waiting. Also the blocking wrappers' shared
// pieces: the stream-operation mutex and the stream lifecycle gate's
// acquisition, which waits until no stream teardown is in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/server.h"
#include "nvhttp/replies.h"

namespace single_flight {

  // Lets the launch slot go and forgets what its launch was starting.
  void release_launch_slot();

  class admission_t {
  public:
    // Holds the busy flag for one admitted operation; clears it when the
    // last holder lets go, also when the task is dropped unrun.
    struct lease_t {
      std::atomic<bool> *flag = nullptr;
      std::shared_ptr<std::atomic<bool>> owner;

      lease_t(std::atomic<bool> *flag, std::shared_ptr<std::atomic<bool>> owner):
          flag {flag},
          owner {std::move(owner)} {}

      ~lease_t() {
        if (flag) {
          flag->store(false, std::memory_order_release);
        }
        if (launch_slot) {
          release_launch_slot();
        }
        note_lease_released();
      }

      // The process's launch slot, held by an admitted /launch.
      std::atomic<bool> *launch_slot = nullptr;

      lease_t(const lease_t &) = delete;
      lease_t &operator=(const lease_t &) = delete;
    };

    using lease_ptr = std::shared_ptr<lease_t>;
    using operation_t = std::function<void(lease_ptr, nvhttp::response_ptr, nvhttp::request_ptr)>;

    // Admits the operation onto the executor (a push onto the stream
    // operations pool) or writes the busy reply for `route_name` ("launch",
    // "resume", "cancel") and returns at once. A "launch" also needs the
    // launch slot (launch_claim_t), which the console's launch may hold.
    void try_submit(const http::server::executor_t &executor, std::string_view route_name, nvhttp::response_ptr response,
                    nvhttp::request_ptr request, operation_t operation);

    bool busy() const { return busy_->load(std::memory_order_acquire); }

    // Waits until no admitted operation is queued or running, or until
    // `deadline`; true when none is.
    bool wait_idle_until(std::chrono::steady_clock::time_point deadline) const;

    // Wakes wait_idle_until (a lease's end).
    static void note_lease_released();

  private:
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
    // The route and paired client (uuid; empty: none known) of the operation
    // admitted last, so a refused request can be told that what waits is its
    // own.
    std::mutex holder_mutex_;
    std::string holder_route_;  // guarded by holder_mutex_
    std::string holder_client_;  // guarded by holder_mutex_
  };

  // What the launch holding the slot starts: the entry, and the name of the
  // client that asked for it (empty: the console).
  struct launch_starting_t {
    std::string app_uuid;
    std::string app_name;
    std::string client_name;
    bool from_console = false;
  };

  // One launch at a time in the process, a GameStream /launch or the
  // console's, from its start to its client's answer: a client is answered
  // for what runs. The console's launch holds a claim; an admitted /launch
  // holds the slot through its lease and says what it starts with
  // note_launch once it knows.
  class launch_claim_t {
  public:
    // Takes the slot for the console's launch of `app_name`, or nothing
    // when another launch holds it.
    launch_claim_t(std::string app_uuid, std::string app_name);
    ~launch_claim_t();
    launch_claim_t(const launch_claim_t &) = delete;
    launch_claim_t &operator=(const launch_claim_t &) = delete;

    bool held() const { return held_; }

  private:
    bool held_ = false;
  };

  // The slot itself (for the admission and the claim).
  std::atomic<bool> &launch_slot();

  // Recorded by the admitted /launch that holds the slot: the application
  // it starts and its client, for the busy answer and the console's state.
  void note_launch(std::string app_uuid, std::string app_name, std::string client_name);

  // What the launch holding the slot starts, once it said.
  std::optional<launch_starting_t> launch_starting();

  // Who started a launch, in the busy answer's words.
  std::string launch_starter_words(const launch_starting_t &starting);

  // The answer to a launch while another is starting: which application
  // and from where, when the holder said; else the plain words.
  std::string launch_busy_text();

  // The busy answer while another stream operation (not a launch that said
  // what it starts) runs.
  inline constexpr std::string_view busy_message =
    "Another stream operation is still running. Retry after it completes; if this persists, check the host GPU and system-sleep logs.";
  // The busy answer while a screen-sharing dialog on the host's desktop
  // waits for its user: that, not the GPU or a sleep, holds the operation.
  inline constexpr std::string_view share_dialog_busy_message =
    "Another stream operation is waiting for the screen-sharing (Share) dialog on the host's desktop; answer it there, then retry.";
  // A client's /cancel while its own launch or resume waits for that dialog:
  // nothing else holds it, and what ends the wait is the dialog's answer.
  inline constexpr std::string_view own_share_dialog_busy_message =
    "Your launch is waiting for the screen-sharing (Share) dialog on the host's desktop; answer it there (Cancel there ends the launch), then retry.";

}  // namespace single_flight

namespace nvhttp {

  // Held by each blocking wrapper for its whole stream operation; comes
  // before the stream lifecycle gate.
  extern std::mutex stream_operation_mutex;

  // Locks stream_lifecycle_mutex and returns once no stream teardown is in
  // progress while it is held; yields the mutex every millisecond meanwhile.
  std::unique_lock<std::mutex> acquire_stream_lifecycle_gate();

  // Runs `wait` (a child's run, the encoder probe's wait: anything that may
  // last seconds) with the caller's holds let go: the lifecycle gate when
  // `gate` owns it, with it the lock `after_gate` the caller took after the
  // gate (launch_mutex, remote_session_mutex), and config_lock when
  // `config_shared` owns it. Takes them again afterwards, also when `wait`
  // throws, in their order (the gate through
  // acquire_stream_lifecycle_gate, then `after_gate`, then config_lock), so
  // that no lock is taken again under one taken after it. A console
  // request, a save or a teardown meanwhile does not wait behind the slow
  // part; the stream operation stays single-flight through its admission
  // and stream_operation_mutex.
  void without_stream_locks(std::unique_lock<std::mutex> &gate, std::shared_lock<std::shared_mutex> *config_shared,
                            const std::function<void()> &wait, std::unique_lock<std::mutex> *after_gate = nullptr);

  // Releases the private display when nothing needs it any more: no stream
  // session is active or stopping and no managed client keeps a desired
  // display or a lease. The caller holds stream_lifecycle_mutex. A failure
  // is logged and swallowed.
  void cleanup_private_display_if_idle();

  // The same, taking stream_lifecycle_mutex itself (without waiting for
  // teardowns).
  void cleanup_private_display();

  // Runs a stream operation inside a wrapper's error boundary: a failure is
  // logged and everything the wrapper holds is released.
  void run_blocking_operation(const std::function<void()> &operation);

  // The blocking wrappers that admission queues: each holds
  // stream_operation_mutex for the whole operation; launch (except the
  // Terminate and Disconnect actions) and resume also hold the lifecycle
  // gate, except across a child's run or a probe's wait
  // (without_stream_locks). A failure is logged; no reply is written for it
  // here.
  void blocking_launch(bool &host_audio, response_ptr response, request_ptr request);
  void blocking_resume(bool &host_audio, response_ptr response, request_ptr request);
  void blocking_cancel(response_ptr response, request_ptr request);

}  // namespace nvhttp
