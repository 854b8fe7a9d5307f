// Host statistics: a demand-driven sampler of CPU, GPU, memory and network
// figures for the web console's live view and the session history.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/host_stats_sample.h"
#include "foundation/utility.h"

namespace platf {

  // What the host is, read once per run; empty or 0 when not read.
  struct host_stats_info_t {
    std::string cpu_model;
    std::string gpu_model;
    std::int32_t cpu_logical_cores = 0;
    std::uint64_t ram_total_bytes = 0;
    std::uint64_t vram_total_bytes = 0;
    std::string net_interface;
    std::uint64_t net_link_speed_mbps = 0;
  };

  // Reads the figures; each operation may throw.
  class host_stats_provider_t {
  public:
    virtual ~host_stats_provider_t() = default;
    virtual host_stats_sample_t sample() = 0;
    virtual host_stats_info_t info() = 0;
    // Drops the rate baselines: the next sample starts new ones.
    virtual void reset() = 0;
  };

  // Where the Linux provider reads; tests point it at fixture trees and at
  // a stand-in NVML.
  struct host_stats_paths_t {
    std::filesystem::path proc_root = "/proc";
    std::filesystem::path sys_root = "/sys";
    std::vector<std::string> nvml_paths {
      "/usr/lib/libnvidia-ml.so.1",
      "/usr/lib64/libnvidia-ml.so.1",
      "/usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1",
      "/lib/x86_64-linux-gnu/libnvidia-ml.so.1",
      "/usr/lib/aarch64-linux-gnu/libnvidia-ml.so.1",
      "/lib/aarch64-linux-gnu/libnvidia-ml.so.1",
      "/usr/lib/wsl/lib/libnvidia-ml.so.1",
    };
    // The clock rates are measured by; steady_clock::now when empty.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // The Linux provider (never null). Throws when a candidate NVML path
  // cannot be checked for another reason than its absence.
  std::unique_ptr<host_stats_provider_t> make_host_stats_provider();
  std::unique_ptr<host_stats_provider_t> make_host_stats_provider(host_stats_paths_t paths);

  namespace detail {
    // The parsers of the provider's /proc files, for tests and fuzzers.
    struct cpu_times_t {
      std::uint64_t values[8] {};  // user nice system idle iowait irq softirq steal
    };
    bool parse_proc_stat(std::string_view text, cpu_times_t &out);
    // Total and available bytes; false without a non-zero MemTotal.
    bool parse_meminfo(std::string_view text, std::uint64_t &total, std::uint64_t &available);
    // Received and sent bytes of one interface.
    bool parse_net_dev(std::string_view text, std::string_view name, std::uint64_t &rx, std::uint64_t &tx);
    // Interface of the first default route; empty when there is none.
    std::string parse_default_route(std::string_view text);
    // The CPU model line of /proc/cpuinfo; empty when there is none.
    std::string parse_cpu_model(std::string_view text);
  }  // namespace detail

}  // namespace platf

namespace host_stats {

  class service_t {
  public:
    service_t() = default;
    ~service_t();
    service_t(const service_t &) = delete;
    service_t &operator=(const service_t &) = delete;

    // Hooks; an empty one takes its default (no provider, enabled, 2000 ms,
    // silent, 12000 ms).
    std::function<std::unique_ptr<platf::host_stats_provider_t>()> provider_factory;
    std::function<bool()> enabled;
    std::function<int()> interval_ms;
    std::function<void(std::string_view)> log;
    std::function<int()> stale_timeout_ms;

    // Releasing a started token stops its run (and only that run).
    class run_token_t {
    public:
      run_token_t(service_t *service, bool started, std::uint64_t id): service_ {service}, started_ {started}, id_ {id} {}
      ~run_token_t();
      run_token_t(const run_token_t &) = delete;
      run_token_t &operator=(const run_token_t &) = delete;
      bool started() const { return started_; }

    private:
      service_t *service_;
      bool started_;
      std::uint64_t id_;
    };

    // Null when no provider could be made.
    std::unique_ptr<run_token_t> start();
    void stop(std::uint64_t run_id);

    // Whether a stream or preview session is active.
    void set_wanted(bool wanted);
    // The statistics settings changed: the sampler re-evaluates at once.
    void settings_changed();
    // Registers demand and waits (at most 2 s) for a fresh sample when the
    // sampler was idle.
    platf::host_stats_sample_t live_sample();
    // The same, but nothing while statistics are disabled or the service
    // does not run.
    std::optional<platf::host_stats_sample_t> fresh_snapshot();
    platf::host_stats_sample_t latest_sample();
    platf::host_stats_info_t host_info();
    std::uint64_t samples_taken();
    // Whether a stream or preview session asks for sampling.
    bool sampling_wanted();

    // Stream sessions and browser preview sessions, counted by their layers
    // under activity_mutex, which they hold while calling on_activity_changed.
    std::mutex activity_mutex;
    std::int64_t streaming_sessions = 0;  // guarded by activity_mutex
    std::int64_t preview_sessions = 0;  // guarded by activity_mutex

    // The settings-change wake-up under its configuration name, and how
    // many there were.
    void wake() { settings_changed(); }
    std::uint64_t wake_count() { return settings_changes_.load(); }
    platf::host_stats_info_t host_description() { return host_info(); }

  private:
    void sampler();
    bool enabled_now();
    std::chrono::milliseconds interval_now();
    std::chrono::milliseconds stale_now();
    void say(std::string_view message);

    std::mutex lifecycle_mutex_;  // first in lock order
    std::mutex data_mutex_;
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;

    std::unique_ptr<platf::host_stats_provider_t> provider_;  // guarded by lifecycle_mutex_ (and used by the sampler)
    std::thread thread_;  // guarded by lifecycle_mutex_
    std::atomic<bool> stop_ {false};

    platf::host_stats_sample_t latest_;  // guarded by data_mutex_
    platf::host_stats_info_t info_;  // guarded by data_mutex_

    std::uint64_t run_id_ = 0;  // guarded by lifecycle_mutex_
    std::uint64_t last_run_id_ = 0;  // guarded by lifecycle_mutex_

    // Guarded by wake_mutex_.
    bool wanted_ = false;
    std::chrono::steady_clock::time_point demand_deadline_ {};
    std::chrono::steady_clock::time_point next_due_ {};
    bool have_sample_ = false;
    bool force_sample_ = false;
    std::uint64_t samples_taken_ = 0;
    std::uint64_t wake_generation_ = 0;

    std::atomic<std::uint64_t> settings_changes_ {0};
  };

  // The process-wide service (its hooks read the configuration).
  service_t &service();

  // What main keeps: stops the run when destroyed; null without a provider.
  std::unique_ptr<platf::deinit_t> start();

  // The count of stream or preview sessions changed; the caller holds
  // service().activity_mutex.
  void on_activity_changed();
  void settings_changed();
  platf::host_stats_sample_t live_sample();
  std::optional<platf::host_stats_sample_t> fresh_snapshot();
  platf::host_stats_sample_t latest_sample();
  platf::host_stats_info_t host_info();

}  // namespace host_stats
