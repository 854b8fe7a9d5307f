// Shutdown request, termination signal monitor, shutdown watchdog and the
// restart after exit.
#include "config/shutdown.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <unistd.h>

#include "config/records/config.h"
#include "foundation/log_file.h"
#include "foundation/logging.h"

std::atomic<std::int32_t> shutdown_exit_code {0};

void shutdown::request() {
  // Every request records 0: the first one would win, and all of them agree.
  std::int32_t expected = 0;
  shutdown_exit_code.compare_exchange_strong(expected, 0);

  auto mail = mail::process_mail;
  if (!mail) {
    // Too early for the event: end the process the way Ctrl+C would.
    std::raise(SIGINT);
    return;
  }
  mail->event<bool>(mail::shutdown)->raise(true);
}

void shutdown::fail(safe::event_t<bool> &event) {
  std::int32_t expected = 0;
  shutdown_exit_code.compare_exchange_strong(expected, 1);
  event.raise(true);
}

void shutdown::request_restart() {
  if (!platf::is_machine_host()) {
    std::atexit(platf::restart_on_exit);
  }
  request();
}

namespace platf {

  char **saved_argv = nullptr;

  bool is_machine_host() {
    const char *value = std::getenv("QUILLMERE_MACHINE_HOST");
    return value != nullptr && value[0] == '1' && value[1] == '\0';
  }

  void restart_on_exit() {
    char path[4096];
    auto n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n < 0) {
      QM_LOG(fatal) << "readlink() failed: " << errno;
      return;
    }
    path[n] = '\0';

    // Only the standard descriptors pass to the new image.
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    if (open_max > 3 && ::close_range(3, static_cast<unsigned>(open_max - 1), 0) != 0) {
      for (long fd = 3; fd < open_max; ++fd) {
        ::close(static_cast<int>(fd));
      }
    }

    ::execv(path, saved_argv);
    QM_LOG(fatal) << "execv() failed: " << errno;
  }

}  // namespace platf

void termination_signal_monitor(termination_monitor_t &monitor) {
  int signal = 0;
  int rc = ::sigwait(&monitor.signals, &signal);
  bool handled = false;
  if (rc != 0) {
    QM_LOG(error) << "Termination signal wait failed: " << std::strerror(rc);
    monitor.shutdown_event.raise(true);
  } else if (!monitor.stop_requested.load()) {
    monitor.signal_seen.store(true);
    if (monitor.machine_host && monitor.begin_private_display_shutdown) {
      monitor.begin_private_display_shutdown();
    }
    QM_LOG(info) << (signal == SIGINT ? "Interrupt handler called" : "Terminate handler called");
    monitor.shutdown_event.raise(true);
    handled = true;
  }
  monitor.monitor_exited.store(true);

  if (handled) {
    bool tray_enabled;
    {
      std::shared_lock lk {config::config_lock};
      tray_enabled = config::marrowby.system_tray;
    }
    if (tray_enabled && monitor.stop_tray) {
      monitor.stop_tray();
    }
  }
}

void start_signal_monitor(termination_monitor_t &monitor) {
  monitor.thread = std::thread {[&monitor] {
    termination_signal_monitor(monitor);
  }};
}

void stop_signal_monitor(std::thread &thread, std::atomic<bool> &stop_requested, const std::atomic<bool> &monitor_exited) {
  if (!thread.joinable()) {
    return;
  }
  stop_requested.store(true);
  if (!monitor_exited.load()) {
    // A thread-directed SIGTERM ends the monitor's sigwait; it takes it as a
    // wake-up because stop_requested is set.
    int rc = ::pthread_kill(thread.native_handle(), SIGTERM);
    if (rc != 0 && rc != ESRCH) {
      QM_LOG(error) << "Unable to wake the termination signal monitor: " << std::strerror(rc);
    }
  }
  thread.join();
}

shutdown_deadline_t::shutdown_deadline_t(const std::atomic<bool> *trigger, bool machine_host):
    shutdown_deadline_t(trigger, machine_host, limit_for(machine_host)) {}

shutdown_deadline_t::shutdown_deadline_t(const std::atomic<bool> *trigger, bool machine_host, std::chrono::seconds limit):
    trigger_ {trigger},
    machine_host_ {machine_host},
    limit_ {limit},
    thread_ {[this] {
      run();
    }} {}

shutdown_deadline_t::~shutdown_deadline_t() {
  {
    std::lock_guard lk {mutex_};
    if (state_ != fired) {
      state_ = finished;
    }
    condition_.notify_one();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void shutdown_deadline_t::arm() {
  std::lock_guard lk {mutex_};
  if (state_ == idle) {
    state_ = armed;
    armed_at_ = std::chrono::steady_clock::now();
    condition_.notify_one();
  }
}

void shutdown_deadline_t::run() {
  using namespace std::chrono_literals;
  std::unique_lock lk {mutex_};

  // Idle: wake every 50 ms to see whether a signal arrived.
  while (state_ == idle) {
    if (trigger_ && trigger_->load()) {
      state_ = armed;
      armed_at_ = std::chrono::steady_clock::now();
      break;
    }
    condition_.wait_until(lk, std::chrono::steady_clock::now() + 50ms);
  }
  if (state_ != armed) {
    return;
  }

  // An outside wait that begins or ends moves the deadline: looked at anew
  // at every wake.
  const auto deadline = [this] {
    return armed_at_ + limit_ + extension_;
  };
  while (state_ == armed && std::chrono::steady_clock::now() < deadline()) {
    condition_.wait_until(lk, deadline());
  }
  if (state_ != armed) {
    return;
  }
  state_ = fired;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(limit_ + extension_);
  lk.unlock();
  expire(waited);
}

void shutdown_deadline_t::extend(std::chrono::milliseconds by) {
  std::lock_guard lk {mutex_};
  extension_ += by;
  condition_.notify_one();
}

shutdown_deadline_t::outside_wait_t::outside_wait_t(shutdown_deadline_t *watchdog, std::chrono::milliseconds bound):
    watchdog_ {watchdog},
    bound_ {bound < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : bound},
    began_ {std::chrono::steady_clock::now()} {
  if (watchdog_) {
    watchdog_->extend(bound_);
  }
}

shutdown_deadline_t::outside_wait_t::~outside_wait_t() {
  if (!watchdog_) {
    return;
  }
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
  watchdog_->extend(-(bound_ - std::min(lasted, bound_)));
}

namespace {
  // The fatal line would die in the log sink's queue with the process. The
  // sink may be what hangs, so the flush is given a bounded time on a thread
  // of its own, which the ending process takes down with it.
  void flush_log_briefly() {
    try {
      auto written = std::make_shared<std::promise<void>>();
      auto future = written->get_future();
      std::thread {[written] {
        logging::flush();
        written->set_value();
      }}.detach();
      future.wait_for(std::chrono::seconds {2});
    } catch (const std::exception &) {
      // No thread for the flush: end without it.
    }
  }
}  // namespace

void shutdown_deadline_t::expire(std::chrono::seconds waited) const {
  if (machine_host_) {
    // A teardown that had to be cut short is a failure, whatever exit code
    // the orderly stop had recorded: the service manager must see it.
    const std::int32_t code = shutdown_exit_code.load();
    std::_Exit(code != 0 ? code : EXIT_FAILURE);
  }
  QM_LOG(fatal) << waited.count() << " seconds passed, yet Quillmere's still running: Forcing shutdown";
  flush_log_briefly();
  std::raise(SIGTRAP);
  std::abort();
}
