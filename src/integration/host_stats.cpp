// Host statistics service: run lifetime and configuration wake-ups.
#include "integration/host_stats.h"

namespace host_stats {

  // Ends the run it stands for.
  class run_t: public platf::deinit_t {
  public:
    explicit run_t(service_t &s): service_ {s} {}

    ~run_t() override {
      std::lock_guard lk {service_.mutex_};
      service_.running_ = false;
      service_.condition_.notify_all();
    }

  private:
    service_t &service_;
  };

  std::unique_ptr<platf::deinit_t> service_t::start() {
    std::lock_guard lk {mutex_};
    if (running_) {
      return nullptr;
    }
    // No provider samples anything yet; the run only marks the service live.
    running_ = true;
    next_sample_ = std::chrono::steady_clock::now();
    return std::make_unique<run_t>(*this);
  }

  void service_t::wake() {
    {
      std::lock_guard lk {mutex_};
      next_sample_ = std::chrono::steady_clock::now();
      ++wake_counter_;
    }
    condition_.notify_all();
  }

  std::uint64_t service_t::wake_count() {
    std::lock_guard lk {mutex_};
    return wake_counter_;
  }

  bool service_t::running() {
    std::lock_guard lk {mutex_};
    return running_;
  }

  bool service_t::sampling_wanted() {
    std::lock_guard lk {mutex_};
    return sampling_wanted_;
  }

  service_t::host_description_t service_t::host_description() {
    std::lock_guard lk {mutex_};
    return host_description_;
  }

  void on_activity_changed() {
    auto &s = service();
    {
      std::lock_guard lk {s.mutex_};
      s.sampling_wanted_ = s.streaming_sessions > 0;
    }
    s.wake();
  }

  service_t &service() {
    static service_t instance;
    return instance;
  }

}  // namespace host_stats
