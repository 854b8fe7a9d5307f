// Host statistics service: the run lifetime, the demand-driven sampler and
// the readers' side.
#include "integration/host_stats.h"

#include <algorithm>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/logging.h"

namespace host_stats {

  namespace {
    using clock = std::chrono::steady_clock;

    int clamp_interval(int ms) {
      return std::clamp(ms, 250, 60000);
    }

    class run_deinit_t: public platf::deinit_t {
    public:
      explicit run_deinit_t(std::unique_ptr<service_t::run_token_t> token): token_ {std::move(token)} {}

    private:
      std::unique_ptr<service_t::run_token_t> token_;
    };
  }  // namespace

  service_t::run_token_t::~run_token_t() {
    if (started_) {
      service_->stop(id_);
    }
  }

  service_t::~service_t() {
    std::uint64_t id;
    {
      std::lock_guard lk {lifecycle_mutex_};
      id = run_id_;
    }
    if (id != 0) {
      stop(id);
    }
  }

  void service_t::say(std::string_view message) {
    if (log) {
      log(message);
    }
  }

  bool service_t::enabled_now() {
    return enabled ? enabled() : true;
  }

  std::chrono::milliseconds service_t::interval_now() {
    if (!interval_ms) {
      return std::chrono::milliseconds {2000};
    }
    const int ms = interval_ms();
    return std::chrono::milliseconds {ms <= 0 ? 1 : ms};
  }

  std::chrono::milliseconds service_t::stale_now() {
    if (!stale_timeout_ms) {
      return std::chrono::milliseconds {12000};
    }
    const int ms = stale_timeout_ms();
    return std::chrono::milliseconds {ms <= 0 ? 1 : ms};
  }

  std::unique_ptr<service_t::run_token_t> service_t::start() {
    std::lock_guard lk {lifecycle_mutex_};
    if (provider_) {
      say("start called while already running");
      return std::make_unique<run_token_t>(this, false, 0);
    }
    try {
      provider_ = provider_factory ? provider_factory() : nullptr;
    } catch (...) {
      provider_.reset();
      say("provider factory failed");
      return nullptr;
    }
    if (!provider_) {
      say("no provider available");
      return nullptr;
    }
    stop_ = false;
    try {
      auto description = provider_->info();
      std::lock_guard data {data_mutex_};
      info_ = std::move(description);
    } catch (...) {
      say("provider info failed");
    }
    run_id_ = ++last_run_id_;
    if (thread_.joinable()) {
      std::terminate();  // a run that was never joined: a programming error
    }
    thread_ = std::thread {&service_t::sampler, this};
    return std::make_unique<run_token_t>(this, true, run_id_);
  }

  void service_t::stop(std::uint64_t id) {
    std::lock_guard lk {lifecycle_mutex_};
    if (id != run_id_ || id == 0) {
      return;
    }
    stop_ = true;
    {
      std::lock_guard wake {wake_mutex_};
      ++wake_generation_;
    }
    wake_cv_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
    provider_.reset();
    run_id_ = 0;
  }

  void service_t::sampler() {
    bool was_enabled = enabled_now();
    std::unique_lock lk {wake_mutex_};
    while (true) {
      if (stop_) {
        return;
      }
      // The hooks read the configuration, whose reload calls in here: they
      // run without the wake mutex, and a change meanwhile ends the next wait.
      const auto generation = wake_generation_;
      lk.unlock();
      const bool enabled_now_value = enabled_now();
      const auto interval = interval_now();
      lk.lock();
      const auto changed = [&] {
        return stop_.load() || wake_generation_ != generation;
      };
      if (stop_) {
        return;
      }
      if (!enabled_now_value) {
        if (was_enabled) {
          lk.unlock();
          {
            std::lock_guard data {data_mutex_};
            latest_ = {};
          }
          lk.lock();
        }
        have_sample_ = false;
        force_sample_ = false;
        wake_cv_.notify_all();
        was_enabled = false;
        wake_cv_.wait(lk, changed);
        continue;
      }
      const auto now = clock::now();
      if (!(wanted_ || now < demand_deadline_)) {
        have_sample_ = false;
        force_sample_ = false;
        wake_cv_.wait(lk, changed);
        was_enabled = true;
        continue;
      }
      if (!have_sample_ || force_sample_ || now >= next_due_) {
        const bool fresh = !have_sample_;
        lk.unlock();
        if (fresh) {
          try {
            provider_->reset();
          } catch (...) {
            say("provider baseline reset failed");
          }
        }
        try {
          auto taken = provider_->sample();
          std::lock_guard data {data_mutex_};
          latest_ = taken;
        } catch (...) {
          say("provider sample failed");
        }
        lk.lock();
        ++samples_taken_;
        have_sample_ = true;
        force_sample_ = false;
        next_due_ = now + interval;
        wake_cv_.notify_all();
      }
      const auto until = wanted_ ? next_due_ : std::min(next_due_, demand_deadline_);
      wake_cv_.wait_until(lk, until, changed);
      was_enabled = true;
    }
  }

  void service_t::set_wanted(bool wanted) {
    {
      std::lock_guard lk {wake_mutex_};
      if (wanted == wanted_) {
        return;
      }
      const bool busy = wanted_ || clock::now() < demand_deadline_;
      wanted_ = wanted;
      if (!busy && wanted) {
        force_sample_ = true;
      }
      ++wake_generation_;
    }
    wake_cv_.notify_all();
  }

  void service_t::settings_changed() {
    ++settings_changes_;
    {
      std::lock_guard lk {wake_mutex_};
      next_due_ = clock::now();
      ++wake_generation_;
    }
    wake_cv_.notify_all();
  }

  platf::host_stats_sample_t service_t::live_sample() {
    if (!enabled_now()) {
      return {};
    }
    {
      std::lock_guard lk {lifecycle_mutex_};
      if (!provider_) {
        return {};
      }
    }
    const auto stale = stale_now();
    {
      std::unique_lock lk {wake_mutex_};
      const auto now = clock::now();
      const bool was_active = wanted_ || now < demand_deadline_;
      demand_deadline_ = std::max(demand_deadline_, now + stale);
      if (!was_active) {
        force_sample_ = true;
      }
      const auto target = samples_taken_ + (force_sample_ ? 1 : 0);
      ++wake_generation_;
      wake_cv_.notify_all();
      wake_cv_.wait_until(lk, now + std::chrono::seconds {2}, [&] {
        return stop_.load() || samples_taken_ >= target || !force_sample_;
      });
    }
    return latest_sample();
  }

  std::optional<platf::host_stats_sample_t> service_t::fresh_snapshot() {
    if (!enabled_now()) {
      return std::nullopt;
    }
    {
      std::lock_guard lk {lifecycle_mutex_};
      if (!provider_) {
        return std::nullopt;
      }
    }
    return live_sample();
  }

  platf::host_stats_sample_t service_t::latest_sample() {
    std::lock_guard lk {data_mutex_};
    return latest_;
  }

  platf::host_stats_info_t service_t::host_info() {
    std::lock_guard lk {data_mutex_};
    return info_;
  }

  std::uint64_t service_t::samples_taken() {
    std::lock_guard lk {wake_mutex_};
    return samples_taken_;
  }

  namespace {
    // The process-wide service: its hooks read the live configuration.
    struct process_service_t: service_t {
      process_service_t() {
        provider_factory = [] {
          return platf::make_host_stats_provider();
        };
        enabled = [] {
          std::shared_lock lk {config::config_lock};
          return config::marrowby.realtime_stats_enabled;
        };
        interval_ms = [] {
          std::shared_lock lk {config::config_lock};
          return config::marrowby.realtime_stats_enabled ? clamp_interval(config::marrowby.realtime_stats_poll_interval_ms) : 2000;
        };
        stale_timeout_ms = [] {
          std::shared_lock lk {config::config_lock};
          return std::max(12000, clamp_interval(config::marrowby.realtime_stats_poll_interval_ms) + 2000);
        };
        log = [](std::string_view message) {
          QM_LOG(warning) << "host_stats: " << message;
        };
      }
    };
  }  // namespace

  bool service_t::sampling_wanted() {
    std::lock_guard lk {wake_mutex_};
    return wanted_;
  }

  service_t &service() {
    static process_service_t instance;
    return instance;
  }

  std::unique_ptr<platf::deinit_t> start() {
    auto token = service().start();
    if (!token) {
      return nullptr;
    }
    return std::make_unique<run_deinit_t>(std::move(token));
  }

  void on_activity_changed() {
    auto &s = service();
    s.set_wanted(s.streaming_sessions + s.preview_sessions > 0);
  }

  void settings_changed() {
    service().settings_changed();
  }

  platf::host_stats_sample_t live_sample() {
    return service().live_sample();
  }

  std::optional<platf::host_stats_sample_t> fresh_snapshot() {
    return service().fresh_snapshot();
  }

  platf::host_stats_sample_t latest_sample() {
    return service().latest_sample();
  }

  platf::host_stats_info_t host_info() {
    return service().host_info();
  }

}  // namespace host_stats
