// How the host stops: the shutdown request, the termination signal monitor,
// the shutdown watchdog and the restart after exit.
//
// Something raises the "shutdown" event of the process mail; main wakes,
// stops the monitor, arms the watchdog and tears the services down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/mail.h"

// Exit code main returns after the shutdown event: 0 for an orderly stop,
// 1 once a server could not start (shutdown::fail).
extern std::atomic<std::int32_t> shutdown_exit_code;

// A struct rather than a namespace: a namespace named shutdown cannot live
// beside ::shutdown() of <sys/socket.h>, a struct can (as struct stat does).
struct shutdown {
  // Records the exit code and raises the process-wide "shutdown" event. Any
  // thread may call it.
  static void request();

  // A restart: registers platf::restart_on_exit (not in machine-host mode,
  // where a restart is only a shutdown), then request(). The caller ends the
  // running application first.
  static void request_restart();

  // A server that cannot start stops the whole program, which must then
  // exit with a failing code: 1 is recorded before `event` (the process's
  // shutdown event) is raised, so that no orderly request records 0 first.
  static void fail(safe::event_t<bool> &event);
};

namespace platf {

  // main's argv, kept for restart_on_exit.
  extern char **saved_argv;

  // True when QUILLMERE_MACHINE_HOST is exactly "1" (read now).
  bool is_machine_host();

  // Exit handler (atexit) that replaces the exiting process with
  // /proc/self/exe and the saved arguments, keeping only descriptors 0 to 2.
  void restart_on_exit();

}  // namespace platf

// The thread that turns SIGINT or SIGTERM into the shutdown event. Every
// field lives in main's frame and outlives the thread.
struct termination_monitor_t {
  termination_monitor_t(const sigset_t &signals, safe::event_t<bool> &shutdown_event, bool machine_host):
      signals {signals},
      shutdown_event {shutdown_event},
      machine_host {machine_host} {}

  termination_monitor_t(const termination_monitor_t &) = delete;
  termination_monitor_t &operator=(const termination_monitor_t &) = delete;

  const sigset_t signals;  // blocked in every thread
  safe::event_t<bool> &shutdown_event;
  const bool machine_host;
  std::atomic<bool> monitor_exited {false};  // set by the monitor as it ends
  std::atomic<bool> stop_requested {false};  // set by stop_signal_monitor
  std::atomic<bool> signal_seen {false};  // a real signal arrived; the watchdog's trigger
  // What a signal tells the services above the configuration; main sets
  // them before the thread starts, null ones are skipped.
  void (*begin_private_display_shutdown)() = nullptr;  // machine-host mode only
  void (*stop_tray)() = nullptr;  // when the tray is enabled
  std::thread thread;
};

// Thread body: waits for one signal, logs it, raises the shutdown event.
void termination_signal_monitor(termination_monitor_t &monitor);

// Starts the monitor thread; throws std::system_error when it cannot.
void start_signal_monitor(termination_monitor_t &monitor);

// Stops and joins the monitor; nothing when it is not running.
void stop_signal_monitor(std::thread &thread, std::atomic<bool> &stop_requested, const std::atomic<bool> &monitor_exited);

// Ends the process when the teardown takes too long. Idle when built; armed
// by main after the shutdown event fired, or by the trigger (the monitor's
// signal-seen flag) within 50 ms. After the limit it logs a fatal line and
// ends the process abnormally; in machine-host mode it ends it silently with
// a failure exit code (shutdown_exit_code, or 1 when that is 0). The limit
// covers the host's own stages; a stage that waits on an outside party with
// limits of its own (an application's end and undo commands) moves the
// deadline out by them (outside_wait_t).
class shutdown_deadline_t {
public:
  static constexpr std::chrono::seconds limit_for(bool machine_host) {
    return std::chrono::seconds {machine_host ? 15 : 10};
  }

  // Starts the watchdog thread; throws std::system_error when it cannot.
  shutdown_deadline_t(const std::atomic<bool> *trigger, bool machine_host);
  // The same with another limit (tests use a short one).
  shutdown_deadline_t(const std::atomic<bool> *trigger, bool machine_host, std::chrono::seconds limit);

  shutdown_deadline_t(const shutdown_deadline_t &) = delete;
  shutdown_deadline_t &operator=(const shutdown_deadline_t &) = delete;

  // Finishes the watchdog (unless it fired) and joins its thread.
  ~shutdown_deadline_t();

  // Idle becomes armed; an armed watchdog keeps its earlier start.
  void arm();

  // While one lives the deadline lies `bound` later; when it ends, only the
  // time it lasted (at most `bound`) stays added, so the host's own stages
  // after it keep the limit they had. A null watchdog: nothing.
  class outside_wait_t {
  public:
    outside_wait_t(shutdown_deadline_t *watchdog, std::chrono::milliseconds bound);
    ~outside_wait_t();
    outside_wait_t(const outside_wait_t &) = delete;
    outside_wait_t &operator=(const outside_wait_t &) = delete;

  private:
    shutdown_deadline_t *const watchdog_;
    const std::chrono::milliseconds bound_;
    const std::chrono::steady_clock::time_point began_;
  };

private:
  enum : int {
    idle = 0,
    armed = 1,
    finished = 2,
    fired = 3,
  };

  void run();
  [[noreturn]] void expire(std::chrono::seconds waited) const;
  void extend(std::chrono::milliseconds by);

  std::mutex mutex_;
  std::condition_variable condition_;
  int state_ = idle;  // guarded by mutex_
  std::chrono::steady_clock::time_point armed_at_;  // guarded by mutex_
  std::chrono::milliseconds extension_ {0};  // outside waits' time; guarded by mutex_
  const std::atomic<bool> *const trigger_;
  const bool machine_host_;
  const std::chrono::seconds limit_;
  std::jthread thread_;  // last, so that it starts after every other member exists
};
