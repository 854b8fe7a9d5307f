// The password-check lane of the console.
#include "confighttp/auth_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "foundation/logging.h"

namespace confighttp {

  namespace {

    thread_local bool serving_thread = false;

    // The hash is heavy and may wait: streams and the console's own threads
    // come first when the machine is busy.
    constexpr int worker_niceness = 5;

  }  // namespace

  bool password_checks_allowed_here() noexcept {
    return !serving_thread;
  }

  serving_thread_scope_t::serving_thread_scope_t() noexcept:
      before_ {serving_thread} {
    serving_thread = true;
  }

  serving_thread_scope_t::~serving_thread_scope_t() {
    serving_thread = before_;
  }

  void mark_serving_thread() noexcept {
    serving_thread = true;
  }

  auth_pool_t::auth_pool_t(auth_pool_settings_t settings, std::function<int(const std::string &address)> failures):
      settings_ {settings},
      failures_ {std::move(failures)} {}

  auth_pool_t::~auth_pool_t() {
    stop();
  }

  void auth_pool_t::start() {
    std::lock_guard lock {mutex_};
    if (running_) {
      return;
    }
    running_ = true;
    for (std::size_t i = 0; i < settings_.workers; ++i) {
      workers_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "confighttp::auth");
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), worker_niceness);
        work();
      });
    }
  }

  void auth_pool_t::stop() {
    std::vector<item_t> dropped;
    {
      std::lock_guard lock {mutex_};
      running_ = false;
      dropped = std::move(waiting_);
      waiting_.clear();
    }
    wake_.notify_all();
    for (auto &worker : workers_) {
      if (worker.joinable()) {
        worker.join();
      }
    }
    workers_.clear();
    std::lock_guard lock {mutex_};
    per_address_.clear();
  }

  void auth_pool_t::submit(const std::string &address, std::function<void()> task, refuse_t refused) {
    const int failures = failures_ ? failures_(address) : 0;
    refuse_t refuse_now;
    int status = 0;
    refuse_t pushed_out;
    {
      std::lock_guard lock {mutex_};
      const auto held = per_address_.find(address);
      if (!running_) {
        status = 503;
      } else if (held != per_address_.end() && held->second >= settings_.max_per_address) {
        status = 429;
      } else if (waiting_.size() >= settings_.max_waiting) {
        // The one that gives way: most failures, then the newest.
        const auto worst = std::max_element(waiting_.begin(), waiting_.end(), [](const item_t &a, const item_t &b) {
          return std::pair {a.failures, a.order} < std::pair {b.failures, b.order};
        });
        if (worst == waiting_.end() || worst->failures <= failures) {
          status = 503;
        } else {
          pushed_out = std::move(worst->refused);
          release(worst->address);
          waiting_.erase(worst);
        }
      }
      if (status == 0) {
        ++per_address_[address];
        waiting_.push_back({failures, next_order_++, address, std::move(task), std::move(refused)});
      } else {
        refuse_now = std::move(refused);
      }
    }
    if (status == 0) {
      wake_.notify_one();
    }
    const auto call = [](const refuse_t &fn, int code) {
      if (!fn) {
        return;
      }
      try {
        fn(code);
      } catch (const std::exception &e) {
        QM_LOG(warning) << "Configuration API: answering a refused password check failed: " << e.what();
      }
    };
    call(pushed_out, 503);
    call(refuse_now, status);
  }

  void auth_pool_t::release(const std::string &address) {
    if (const auto found = per_address_.find(address); found != per_address_.end() && --found->second == 0) {
      per_address_.erase(found);
    }
  }

  void auth_pool_t::work() {
    while (true) {
      item_t item;
      {
        std::unique_lock lock {mutex_};
        wake_.wait(lock, [this] {
          return !running_ || !waiting_.empty();
        });
        if (!running_) {
          return;
        }
        const auto best = std::min_element(waiting_.begin(), waiting_.end(), [](const item_t &a, const item_t &b) {
          return std::pair {a.failures, a.order} < std::pair {b.failures, b.order};
        });
        item = std::move(*best);
        waiting_.erase(best);
      }
      try {
        item.task();
      } catch (const std::exception &e) {
        QM_LOG(error) << "Configuration API: password check failed: " << e.what();
      } catch (...) {
        QM_LOG(error) << "Configuration API: password check failed";
      }
      item.task = nullptr;
      std::lock_guard lock {mutex_};
      release(item.address);
    }
  }

}  // namespace confighttp
