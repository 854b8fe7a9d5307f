// The password-check lane of the console.
#include "confighttp/auth_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "confighttp/login_limiter.h"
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

  auth_pool_t::auth_pool_t(auth_pool_settings_t settings, std::function<int(const std::string &address)> failures,
                           std::function<void(const std::string &address)> refused, std::function<std::size_t(std::size_t)> draw):
      settings_ {settings},
      failures_ {std::move(failures)},
      on_refused_ {std::move(refused)},
      draw_ {std::move(draw)},
      random_ {std::random_device {}()} {}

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
    auto group = address_group(address);
    const int failures = failures_ ? failures_(address) : 0;
    refuse_t refuse_now;
    int status = 0;
    refuse_t pushed_out;
    std::string pushed_out_address;
    bool no_room = false;
    {
      std::lock_guard lock {mutex_};
      const auto own = held(group);
      if (!running_) {
        status = 503;
      } else if (own >= settings_.max_per_address) {
        status = 429;
      } else if (waiting_.size() >= settings_.max_waiting) {
        // Each waiting attempt as its address stands now: failures, then
        // the other places its address holds.
        std::vector<std::pair<int, std::size_t>> keys;
        keys.reserve(waiting_.size());
        for (const auto &item : waiting_) {
          keys.emplace_back(failures_ ? failures_(item.address) : 0, held(item.group) - 1);
        }
        const auto worst = *std::max_element(keys.begin(), keys.end());
        const std::pair newcomer {failures, own};
        std::size_t victim = waiting_.size();
        if (newcomer < worst) {
          // The newest of the worst.
          for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == worst && (victim == waiting_.size() || waiting_[i].order > waiting_[victim].order)) {
              victim = i;
            }
          }
        } else if (newcomer == worst) {
          std::vector<std::size_t> tied;
          for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == worst) {
              tied.push_back(i);
            }
          }
          const auto drawn = draw_ ? draw_(tied.size() + 1) : std::uniform_int_distribution<std::size_t> {0, tied.size()}(random_);
          if (drawn < tied.size()) {
            victim = tied[drawn];
          }
        }
        if (victim == waiting_.size()) {
          status = 503;
        } else {
          auto &item = waiting_[victim];
          pushed_out = std::move(item.refused);
          pushed_out_address = item.address;
          release(item.group);
          waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(victim));
        }
      }
      no_room = running_ && status != 0;
      if (status == 0) {
        ++per_address_[group];
        waiting_.push_back({next_order_++, address, std::move(group), std::move(task), std::move(refused)});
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
    // A lane that stops refuses for no lack of room: nothing to count.
    if (on_refused_) {
      if (!pushed_out_address.empty()) {
        on_refused_(pushed_out_address);
      }
      if (no_room) {
        on_refused_(address);
      }
    }
    call(pushed_out, 503);
    call(refuse_now, status);
  }

  std::size_t auth_pool_t::held(const std::string &group) const {
    const auto found = per_address_.find(group);
    return found == per_address_.end() ? 0 : found->second;
  }

  void auth_pool_t::release(const std::string &group) {
    if (const auto found = per_address_.find(group); found != per_address_.end() && --found->second == 0) {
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
        // As the addresses stand now: a waiting attempt's address may
        // have failed or been refused since it came.
        auto best = waiting_.begin();
        int best_failures = failures_ ? failures_(best->address) : 0;
        for (auto it = std::next(waiting_.begin()); it != waiting_.end(); ++it) {
          const int failures = failures_ ? failures_(it->address) : 0;
          if (failures < best_failures || (failures == best_failures && it->order < best->order)) {
            best = it;
            best_failures = failures;
          }
        }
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
      release(item.group);
    }
  }

}  // namespace confighttp
