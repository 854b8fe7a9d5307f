// Host statistics: the demand-driven sampler against a fake provider, and
// the Linux provider on fixture trees, the real /proc and a stand-in NVML.
#include "integration/host_stats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/log_capture.h"

namespace {

  using namespace std::chrono_literals;
  namespace fs = std::filesystem;

  // Counts its calls; each sample reports the count as cpu_percent.
  struct fake_counts_t {
    std::atomic<int> samples {0};
    std::atomic<int> resets {0};
    std::atomic<int> infos {0};
    std::atomic<bool> throw_sample {false};
  };

  class fake_provider_t: public platf::host_stats_provider_t {
  public:
    explicit fake_provider_t(std::shared_ptr<fake_counts_t> counts): counts_ {std::move(counts)} {}

    platf::host_stats_sample_t sample() override {
      const int n = ++counts_->samples;
      if (counts_->throw_sample) {
        throw std::runtime_error {"no"};
      }
      platf::host_stats_sample_t s;
      s.cpu_percent = static_cast<float>(n);
      s.ram_total_bytes = 1000;
      return s;
    }

    platf::host_stats_info_t info() override {
      ++counts_->infos;
      platf::host_stats_info_t i;
      i.cpu_model = "Fake CPU";
      return i;
    }

    void reset() override { ++counts_->resets; }

  private:
    std::shared_ptr<fake_counts_t> counts_;
  };

  class sampler: public ::testing::Test {
  protected:
    sampler() {
      service_.provider_factory = [this] {
        return std::make_unique<fake_provider_t>(counts_);
      };
      service_.enabled = [this] {
        return enabled_.load();
      };
      service_.interval_ms = [this] {
        return interval_.load();
      };
      service_.stale_timeout_ms = [this] {
        return stale_.load();
      };
      service_.log = [this](std::string_view m) {
        std::lock_guard lk {log_mutex_};
        log_.emplace_back(m);
      };
    }

    int logged_count(const std::string &message) {
      std::lock_guard lk {log_mutex_};
      return static_cast<int>(std::count(log_.begin(), log_.end(), message));
    }

    // Waits (bounded) until the sampler took at least `n` samples.
    bool wait_samples(std::uint64_t n, std::chrono::milliseconds limit = 5s) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (service_.samples_taken() < n) {
        if (std::chrono::steady_clock::now() > end) {
          return false;
        }
        std::this_thread::sleep_for(2ms);
      }
      return true;
    }

    std::shared_ptr<fake_counts_t> counts_ = std::make_shared<fake_counts_t>();
    std::atomic<bool> enabled_ {true};
    std::atomic<int> interval_ {60000};
    std::atomic<int> stale_ {12000};
    std::mutex log_mutex_;
    std::vector<std::string> log_;  // guarded by log_mutex_
    host_stats::service_t service_;
  };

  TEST_F(sampler, reads_nothing_while_idle_and_one_fresh_sample_on_a_first_read) {
    stale_ = 1000;
    auto token = service_.start();
    ASSERT_TRUE(token && token->started());
    EXPECT_EQ(service_.host_info().cpu_model, "Fake CPU");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counts_->samples.load(), 0) << "no demand, no reads";

    const auto first = service_.live_sample();
    EXPECT_EQ(first.cpu_percent, 1.0f);
    EXPECT_EQ(counts_->resets.load(), 1) << "a new episode starts new baselines";
    const auto second = service_.live_sample();
    EXPECT_EQ(second.cpu_percent, 1.0f) << "within the stale time the read returns at once";
    EXPECT_EQ(counts_->samples.load(), 1);

    // Demand runs out: the sampler goes idle, and the next read waits for
    // the first sample of a new episode.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(counts_->samples.load(), 1);
    EXPECT_EQ(service_.live_sample().cpu_percent, 2.0f);
    EXPECT_EQ(counts_->resets.load(), 2);
  }

  TEST_F(sampler, a_session_start_samples_at_once_and_every_interval_until_it_ends) {
    auto token = service_.start();
    interval_ = 20;
    service_.set_wanted(true);
    ASSERT_TRUE(wait_samples(3)) << "sampling every interval while wanted";
    service_.set_wanted(false);
    std::this_thread::sleep_for(200ms);
    const auto stopped_at = counts_->samples.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counts_->samples.load(), stopped_at) << "no demand left, no more reads";
    EXPECT_GT(service_.latest_sample().cpu_percent, 0.0f);
  }

  TEST_F(sampler, switched_off_gives_the_blank_sample_and_switched_on_waits_for_a_fresh_one) {
    stale_ = 50;
    auto token = service_.start();
    EXPECT_EQ(service_.live_sample().cpu_percent, 1.0f);
    enabled_ = false;
    service_.settings_changed();
    const auto blank = service_.live_sample();
    EXPECT_EQ(blank.cpu_percent, -1.0f);
    EXPECT_EQ(blank.ram_total_bytes, 0u);
    EXPECT_EQ(blank.net_rx_bps, -1.0);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (service_.latest_sample().cpu_percent != -1.0f && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(service_.latest_sample().cpu_percent, -1.0f) << "the stored sample goes blank";
    const auto reads = counts_->samples.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counts_->samples.load(), reads);

    enabled_ = true;
    service_.settings_changed();
    const auto fresh = service_.live_sample();
    EXPECT_EQ(fresh.cpu_percent, static_cast<float>(reads + 1)) << "the read waited for a new sample";
  }

  TEST_F(sampler, runs_and_tokens_stop_only_their_own_run) {
    auto first = service_.start();
    ASSERT_TRUE(first && first->started());
    auto again = service_.start();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->started());
    EXPECT_EQ(logged_count("start called while already running"), 1);
    again.reset();
    EXPECT_GT(service_.live_sample().cpu_percent, 0.0f) << "the running service still samples";

    // A token of an earlier run does nothing to a newer run.
    auto *stale_service = &service_;
    first.reset();
    auto second = stale_service->start();
    ASSERT_TRUE(second && second->started());
    service_.stop(1);
    EXPECT_GT(service_.live_sample().cpu_percent, 0.0f);
  }

  TEST_F(sampler, provider_failures_are_logged_and_keep_the_last_sample) {
    auto token = service_.start();
    const auto good = service_.live_sample();
    EXPECT_EQ(good.cpu_percent, 1.0f);
    counts_->throw_sample = true;
    interval_ = 10;
    service_.settings_changed();
    service_.set_wanted(true);
    ASSERT_TRUE(wait_samples(4));
    EXPECT_EQ(service_.latest_sample().cpu_percent, 1.0f);
    EXPECT_GE(logged_count("provider sample failed"), 2);
    token.reset();

    host_stats::service_t failing;
    failing.log = service_.log;
    failing.provider_factory = []() -> std::unique_ptr<platf::host_stats_provider_t> {
      throw std::runtime_error {"factory"};
    };
    EXPECT_EQ(failing.start(), nullptr);
    EXPECT_EQ(logged_count("provider factory failed"), 1);
    failing.provider_factory = [] {
      return std::unique_ptr<platf::host_stats_provider_t> {};
    };
    EXPECT_EQ(failing.start(), nullptr);
    EXPECT_EQ(logged_count("no provider available"), 1);
    EXPECT_EQ(failing.live_sample().cpu_percent, -1.0f) << "no provider: the blank sample";
  }

  // Starts and stops against readers and activity changes on other threads.
  TEST_F(sampler, start_and_stop_race_readers_safely) {
    interval_ = 1;
    std::atomic<bool> done {false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&, i] {
        while (!done) {
          if (i == 0) {
            service_.live_sample();
          } else if (i == 1) {
            service_.set_wanted(true);
            service_.set_wanted(false);
          } else {
            service_.settings_changed();
            service_.latest_sample();
          }
        }
      });
    }
    for (int round = 0; round < 20; ++round) {
      auto token = service_.start();
      ASSERT_TRUE(token);
      std::this_thread::sleep_for(2ms);
    }
    done = true;
    for (auto &t : readers) {
      t.join();
    }
  }

  TEST(host_stats_settings, stale_time_and_interval_follow_the_poll_setting) {
    auto &s = host_stats::service();
    const struct {
      int poll;
      bool enabled;
      int interval;
      int stale;
    } cases[] {{250, true, 250, 12000}, {60000, true, 60000, 62000}, {11000, true, 11000, 13000}, {11000, false, 2000, 13000}};
    config::marrowby_t saved;
    {
      std::shared_lock lk {config::config_lock};
      saved = config::marrowby;
    }
    for (const auto &c : cases) {
      {
        std::unique_lock lk {config::config_lock};
        config::marrowby.realtime_stats_poll_interval_ms = c.poll;
        config::marrowby.realtime_stats_enabled = c.enabled;
      }
      EXPECT_EQ(s.interval_ms(), c.interval) << c.poll;
      EXPECT_EQ(s.stale_timeout_ms(), c.stale) << c.poll;
    }
    std::unique_lock lk {config::config_lock};
    config::marrowby = saved;
  }

  // ---- The Linux provider ----

  class fixture_tree: public ::testing::Test {
  protected:
    void write(const std::string &relative, const std::string &text) {
      const auto path = fs::path {dir_.path} / relative;
      fs::create_directories(path.parent_path());
      std::ofstream {path} << text;
    }

    void net_dev(std::uint64_t rx, std::uint64_t tx, const char *name = "eth0") {
      write("proc/net/dev", std::string {"Inter-|   Receive\n face |bytes packets\n    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n  "} + name + ": " +
                              std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) + " 10 0 0 0 0 0 0\n");
    }

    void route(const char *name) {
      write("proc/net/route", std::string {"Iface\tDestination\tGateway\tFlags\n"} + "wlan9\t0000A8C0\t00000000\t0001\n" + name +
                                "\t00000000\t0101A8C0\t0003\n");
    }

    std::unique_ptr<platf::host_stats_provider_t> make(std::vector<std::string> nvml = {},
                                                        std::function<std::chrono::steady_clock::time_point()> now = {}) {
      platf::host_stats_paths_t paths;
      paths.proc_root = fs::path {dir_.path} / "proc";
      paths.sys_root = fs::path {dir_.path} / "sys";
      paths.nvml_paths = std::move(nvml);
      paths.now = std::move(now);
      return platf::make_host_stats_provider(paths);
    }

    void SetUp() override {
      write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n");
      write("proc/meminfo", "MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:    4000 kB\n");
      write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: X\nmodel name\t: Test CPU @ 3.00GHz\n");
      route("eth0");
      net_dev(1000, 2000);
      write("sys/class/net/eth0/speed", "1000\n");
    }

    test_support::temp_dir_t dir_ {"host-stats"};
  };

  TEST_F(fixture_tree, cpu_memory_and_info_come_from_the_files) {
    auto p = make();
    const auto info = p->info();
    EXPECT_EQ(info.cpu_model, "Test CPU @ 3.00GHz");
    EXPECT_EQ(info.ram_total_bytes, 16000u * 1024);
    EXPECT_EQ(info.net_interface, "eth0");
    EXPECT_EQ(info.net_link_speed_mbps, 1000u);
    EXPECT_GT(info.cpu_logical_cores, 0);
    EXPECT_TRUE(info.gpu_model.empty());

    const auto first = p->sample();
    EXPECT_EQ(first.cpu_percent, -1.0f) << "no baseline yet";
    EXPECT_EQ(first.ram_total_bytes, 16000u * 1024);
    EXPECT_EQ(first.ram_used_bytes, 12000u * 1024);
    EXPECT_EQ(first.net_rx_bps, 0.0) << "no network baseline yet";
    write("proc/stat", "cpu  150 0 150 900 0 0 0 0\n");
    EXPECT_FLOAT_EQ(p->sample().cpu_percent, 50.0f);
    p->reset();
    EXPECT_EQ(p->sample().cpu_percent, -1.0f) << "reset drops the baseline";

    write("proc/meminfo", "MemTotal: 2048 kB\n");
    const auto no_available = p->sample();
    EXPECT_EQ(no_available.ram_used_bytes, 2048u * 1024) << "without MemAvailable the whole total is used";
    write("proc/stat", "intr 5\ncpu 1 2 3\n");
    EXPECT_EQ(p->sample().cpu_percent, -1.0f) << "a file of another shape is skipped";
  }

  TEST_F(fixture_tree, temperature_is_the_hottest_cpu_zone) {
    EXPECT_EQ(make()->sample().cpu_temp_c, -1.0f) << "no thermal folder";
    write("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
    write("sys/class/thermal/thermal_zone0/temp", "45000\n");
    write("sys/class/thermal/thermal_zone1/type", "acpitz\n");
    write("sys/class/thermal/thermal_zone1/temp", "60000\n");
    write("sys/class/thermal/cooling_device0/type", "cpu\n");
    auto p = make();
    EXPECT_FLOAT_EQ(p->sample().cpu_temp_c, 45.0f);
    write("sys/class/thermal/thermal_zone0/temp", "47250\n");
    EXPECT_FLOAT_EQ(p->sample().cpu_temp_c, 47.25f) << "the zone's reading is taken afresh";
    write("sys/class/thermal/thermal_zone7/type", "k10temp\n");
    write("sys/class/thermal/thermal_zone7/temp", "51500\n");
    EXPECT_FLOAT_EQ(make()->sample().cpu_temp_c, 51.5f);
  }

  TEST_F(fixture_tree, network_rates_are_capped_by_the_link_and_restart_on_changes) {
    // The provider's own clock, moved by hand: each interval is exact,
    // whatever this machine's speed.
    auto at = std::chrono::steady_clock::now();
    const auto clock = [&at] { return at; };
    auto p = make({}, clock);
    p->sample();
    net_dev(1000 + 100000000000ull, 2000 + 1000);
    at += 60ms;
    const auto capped = p->sample();
    EXPECT_DOUBLE_EQ(capped.net_rx_bps, 1000.0 * 1000000 * 1.1) << "limited to 110% of the link";
    EXPECT_DOUBLE_EQ(capped.net_tx_bps, 1000.0 * 8 / 0.06);

    net_dev(5000 + 100000000000ull, 9000);
    at += 40ms;
    const auto quick = p->sample();
    EXPECT_EQ(quick.net_rx_bps, 0.0) << "samples under 50 ms apart";
    EXPECT_EQ(quick.net_tx_bps, 0.0);

    net_dev(0, 0);
    at += 60ms;
    EXPECT_EQ(p->sample().net_rx_bps, 0.0) << "a counter reset";

    // Unknown speed: no limit.
    write("sys/class/net/eth0/speed", "-1\n");
    auto unlimited = make({}, clock);
    unlimited->sample();
    net_dev(100000000000ull, 0);
    at += 60ms;
    EXPECT_DOUBLE_EQ(unlimited->sample().net_rx_bps, 100000000000.0 * 8 / 0.06);

    // No default route: no rates at all.
    write("proc/net/route", "Iface\tDestination\n");
    EXPECT_EQ(make()->sample().net_rx_bps, -1.0);
  }

  TEST_F(fixture_tree, gpu_figures_come_from_nvml_when_it_loads) {
    test_support::log_capture_t logs {2, "nvml"};
    auto without = make({"/nonexistent/libnvidia-ml.so.1"});
    EXPECT_TRUE(logged(logs, "host_stats(linux): NVML not available; GPU stats will be N/A."));
    const auto blank = without->sample();
    EXPECT_EQ(blank.gpu_percent, -1.0f);
    EXPECT_EQ(blank.vram_total_bytes, 0u);

    auto with = make({"/nonexistent/libnvidia-ml.so.1", STAND_IN_NVML});
    const auto info = with->info();
    EXPECT_EQ(info.gpu_model, "Stand-in GPU 3000");
    EXPECT_EQ(info.vram_total_bytes, 8ull << 30);
    const auto s = with->sample();
    EXPECT_EQ(s.gpu_percent, 37.0f);
    EXPECT_EQ(s.gpu_encoder_percent, 12.0f);
    EXPECT_EQ(s.gpu_temp_c, 61.0f);
    EXPECT_EQ(s.vram_used_bytes, 2ull << 30);
  }

  TEST(linux_provider, reads_the_real_proc_and_sys) {
    test_support::log_capture_t logs {2, "real-proc"};
    auto p = platf::make_host_stats_provider();
    EXPECT_TRUE(logged(logs, "host_stats(linux): NVML not available; GPU stats will be N/A."));
    const auto first = p->sample();
    EXPECT_GT(first.ram_total_bytes, 0u);
    EXPECT_EQ(first.cpu_percent, -1.0f);
    std::this_thread::sleep_for(60ms);
    const auto second = p->sample();
    EXPECT_GE(second.cpu_percent, 0.0f);
    EXPECT_LE(second.cpu_percent, 100.0f);
    EXPECT_FALSE(p->info().cpu_model.empty());
  }

  TEST(provider_parsers, take_only_well_formed_lines) {
    std::uint64_t rx = 0, tx = 0;
    EXPECT_FALSE(platf::detail::parse_net_dev("h1\nh2\n eth0: 1 2 3\n", "eth0", rx, tx)) << "nine numbers are needed";
    EXPECT_TRUE(platf::detail::parse_net_dev("h1\nh2\n\teth0:1 2 3 4 5 6 7 8 9 10\n", "eth0", rx, tx));
    EXPECT_EQ(rx, 1u);
    EXPECT_EQ(tx, 9u);
    EXPECT_FALSE(platf::detail::parse_net_dev("h1\nh2\n eth01: 1 2 3 4 5 6 7 8 9\n", "eth0", rx, tx));
    EXPECT_EQ(platf::detail::parse_default_route("Iface Destination\n"), "");
    EXPECT_EQ(platf::detail::parse_default_route("header\neth1 00000000 x\neth2 00000000 y\n"), "eth1") << "the first default route";
    EXPECT_EQ(platf::detail::parse_cpu_model("Processor\t: ARMv7\nmodel name: later\n"), "ARMv7");
    EXPECT_EQ(platf::detail::parse_cpu_model("model name x: no\n"), "");
    std::uint64_t total = 0, available = 0;
    EXPECT_FALSE(platf::detail::parse_meminfo("MemAvailable: 5 kB\n", total, available));
    EXPECT_FALSE(platf::detail::parse_meminfo("MemTotal: 0 kB\n", total, available));
  }

}  // namespace
