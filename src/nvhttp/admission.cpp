// Single-flight admission and the stream lifecycle gate's acquisition.
#include "nvhttp/admission.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <shared_mutex>
#include <thread>

#include "foundation/logging.h"
#include "nvhttp/client_identity.h"
#include "platform/linux/capture/portal.h"
#include "proc/proc.h"
#include "session/stream_lifecycle.h"

namespace single_flight {

  namespace {

    std::mutex starting_mutex;
    std::optional<launch_starting_t> starting;  // guarded by starting_mutex

    void remember_starting(launch_starting_t what) {
      std::lock_guard lock {starting_mutex};
      starting = std::move(what);
    }

  }  // namespace

  std::atomic<bool> &launch_slot() {
    static std::atomic<bool> slot {false};
    return slot;
  }

  void release_launch_slot() {
    {
      std::lock_guard lock {starting_mutex};
      starting.reset();
    }
    launch_slot().store(false, std::memory_order_release);
  }

  void note_launch(std::string app_uuid, std::string app_name, std::string client_name) {
    remember_starting({std::move(app_uuid), std::move(app_name), std::move(client_name), false});
  }

  std::optional<launch_starting_t> launch_starting() {
    std::lock_guard lock {starting_mutex};
    return starting;
  }

  std::string launch_starter_words(const launch_starting_t &starting) {
    if (starting.from_console) {
      return "this console";
    }
    return starting.client_name.empty() ? std::string {"a client"} : starting.client_name;
  }

  std::string launch_busy_text() {
    const auto now = launch_starting();
    if (!now) {
      return proc::another_launch_text;
    }
    return "Another launch is starting: " + now->app_name + ", from " + launch_starter_words(*now) +
           "; try again once it has been answered";
  }

  launch_claim_t::launch_claim_t(std::string app_uuid, std::string app_name):
      held_ {!launch_slot().exchange(true, std::memory_order_acq_rel)} {
    if (held_) {
      remember_starting({std::move(app_uuid), std::move(app_name), {}, true});
    }
  }

  launch_claim_t::~launch_claim_t() {
    if (held_) {
      release_launch_slot();
    }
  }

  namespace {
    // Lease ends, for wait_idle_until: every admission's.
    std::mutex idle_mutex;
    std::condition_variable idle_wake;
  }  // namespace

  void admission_t::note_lease_released() {
    std::lock_guard lock {idle_mutex};
    idle_wake.notify_all();
  }

  bool admission_t::wait_idle_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock {idle_mutex};
    return idle_wake.wait_until(lock, deadline, [this] {
      return !busy();
    });
  }

  void admission_t::try_submit(const http::server::executor_t &executor, std::string_view route_name, nvhttp::response_ptr response,
                               nvhttp::request_ptr request, operation_t operation) {
    const bool launch = route_name == "launch";
    bool busy = busy_->exchange(true, std::memory_order_acq_rel);
    if (!busy && launch && launch_slot().exchange(true, std::memory_order_acq_rel)) {
      // The console's launch is under way.
      busy_->store(false, std::memory_order_release);
      busy = true;
    }
    const auto client_of = [&] {
      const auto identity = nvhttp::resolve_tls_identity(*request);
      return identity ? identity->uuid : std::string {};
    };
    if (busy) {
      // The Share dialog first: it, not the launch, holds the operation.
      std::string words {busy_message};
      if (portal::waiting_for_user()) {
        words = share_dialog_busy_message;
        if (route_name == "cancel") {
          std::lock_guard lock {holder_mutex_};
          const bool own = holder_route_ != "cancel" && !holder_client_.empty() && holder_client_ == client_of();
          words = own ? own_share_dialog_busy_message : words;
        }
      } else if (launch_starting()) {
        words = launch_busy_text();
      }
      nvhttp::pt::ptree tree;
      tree.put("root." + std::string {route_name}, 0);
      tree.put("root.<xmlattr>.status_code", 503);
      tree.put("root.<xmlattr>.status_message", words);
      // Marked to close before the write: the body ends with the connection.
      response->close_connection_after_response(true);
      response->write(200, nvhttp::xml_document(tree));
      return;
    }
    lease_ptr lease;
    try {
      lease = std::make_shared<lease_t>(busy_.get(), busy_);
    } catch (...) {
      busy_->store(false, std::memory_order_release);
      if (launch) {
        release_launch_slot();
      }
      throw;
    }
    if (launch) {
      lease->launch_slot = &launch_slot();
    }
    {
      std::lock_guard lock {holder_mutex_};
      holder_route_ = std::string {route_name};
      holder_client_ = client_of();
    }
    executor([lease = std::move(lease), response = std::move(response), request = std::move(request),
              operation = std::move(operation)]() mutable {
      operation(std::move(lease), std::move(response), std::move(request));
    });
  }

}  // namespace single_flight

namespace nvhttp {

  std::mutex stream_operation_mutex;

  std::unique_lock<std::mutex> acquire_stream_lifecycle_gate() {
    bool yielded = false;
    while (true) {
      std::unique_lock lock {stream_lifecycle_mutex};
      if (rtsp_teardowns_in_progress.load() == 0) {
        if (yielded) {
          QM_LOG(debug) << "Stream start: prior RTSP teardown completed; lifecycle gate acquired.";
        }
        return lock;
      }
      if (!yielded) {
        QM_LOG(debug) << "Stream start: yielding lifecycle gate to prior RTSP teardown.";
      }
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds {1});
      yielded = true;
    }
  }

  void without_stream_locks(std::unique_lock<std::mutex> &gate, std::shared_lock<std::shared_mutex> *config_shared,
                            const std::function<void()> &wait, std::unique_lock<std::mutex> *after_gate) {
    const bool held_gate = gate.owns_lock();
    const bool held_config = config_shared && config_shared->owns_lock();
    const bool held_after = held_gate && after_gate && after_gate->owns_lock();
    if (held_config) {
      config_shared->unlock();
    }
    if (held_after) {
      after_gate->unlock();
    }
    if (held_gate) {
      gate.unlock();
    }
    struct retake_t {
      std::unique_lock<std::mutex> &gate;
      std::shared_lock<std::shared_mutex> *config_shared;
      std::unique_lock<std::mutex> *after_gate;
      bool held_gate;
      bool held_config;
      bool held_after;

      ~retake_t() {
        try {
          if (held_gate) {
            gate = acquire_stream_lifecycle_gate();
          }
          if (held_after) {
            after_gate->lock();
          }
          if (held_config) {
            config_shared->lock();
          }
        } catch (const std::exception &e) {
          QM_LOG(error) << "Taking the stream locks again failed: " << e.what();
        }
      }
    } retake {gate, config_shared, after_gate, held_gate, held_config, held_after};
    wait();
  }

  void run_blocking_operation(const std::function<void()> &operation) {
    try {
      operation();
    } catch (const std::exception &e) {
      QM_LOG(error) << "Blocking NVHTTP handler failed: " << e.what();
    } catch (...) {
      QM_LOG(error) << "Blocking NVHTTP handler failed with an unknown exception";
    }
  }

}  // namespace nvhttp
