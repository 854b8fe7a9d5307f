// The display decision when a stream stops, and the delayed restore that
// carries out a scheduled decision unless something moves the generation.
#include "platform/linux/display/stream_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/log_capture.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_coordinator.h"
#include "platform/linux/display/topology_restore.h"
#include "private_display_fixture.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using display_fixture::json;
  using display_fixture::output;
  using namespace std::chrono_literals;

  // The stream layer as the hooks show it to the display side.
  struct stream_side_t {
    std::atomic<bool> launched {true};
    std::atomic<bool> streaming {false};
    std::atomic<int> running_app {0};
    std::atomic<int> gate_entries {0};
    std::atomic<int> stream_start_clears {0};

    lpd::stream_hooks_t hooks() {
      lpd::stream_hooks_t h;
      h.has_stream_activity = [this](const lpd::stop_record_t &) { return streaming.load(); };
      h.note_launch_id = [this](const auto &) { launched = true; };
      h.launch_happened = [this] { return launched.load(); };
      h.clear_stream_start = [this] { ++stream_start_clears; };
      h.forget_launch = [this] { launched = false; };
      h.running_app_id = [this] { return running_app.load(); };
      h.under_gate = [this](const std::function<void()> &body) {
        ++gate_entries;
        body();
      };
      return h;
    }
  };

  class stream_stop: public display_fixture::private_display_test {
  protected:
    void SetUp() override {
      private_display_test::SetUp();
      {
        // A stop without a running app reads the configuration file again:
        // the settings of a case live there, or that read puts back whatever
        // an earlier test left in the records.
        std::unique_lock lk {config::config_lock};
        saved_config_file_ = config::marrowby.config_file;
        config::marrowby.config_file = (root_ / "quillmere.conf").string();
      }
      lpd::set_stream_hooks(side_.hooks());
      // Nothing saved: a restore only lets the reservation go, which shows
      // that it ran.
      set_outputs(json::array({output("DP-1", true, true)}));
      reserve();
    }

    void TearDown() override {
      // The worker's restores call this fixture's hooks: none may be running
      // once it goes.
      lpd::stop_scheduled_revert();
      lpd::restart_scheduled_revert();
      lpd::set_stream_hooks({});
      auto &c = remote_display_topology::coordinator_t::instance();
      {
        std::lock_guard lk {c.mutex};
        c.clients.clear();
      }
      {
        std::unique_lock lk {config::config_lock};
        config::marrowby.config_file = saved_config_file_;
      }
      private_display_test::TearDown();
    }

    static void reserve() {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.reservations["client:a"] = "Virtual-1";
    }

    static bool reserved() {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      return !s.reservations.empty();
    }

    void settings(bool revert_on_disconnect, std::int64_t delay, int paused_timeout) {
      std::ofstream {root_ / "quillmere.conf"} << "dd_config_revert_on_disconnect = " << (revert_on_disconnect ? "true" : "false")
                                               << "\ndd_config_revert_delay = " << delay
                                               << "\ndd_paused_virtual_display_timeout_secs = " << paused_timeout << "\n";
      std::unique_lock lk {config::config_lock};
      config::video.dd.dd_config_revert_on_disconnect = revert_on_disconnect;
      config::video.dd.dd_config_revert_delay = delay;
      config::video.dd.dd_paused_virtual_display_timeout_secs = paused_timeout;
    }

    // Waits (bounded) until `done` holds.
    static bool eventually(const std::function<bool()> &done) {
      for (int i = 0; i < 1000; ++i) {
        if (done()) {
          return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      return false;
    }

    stream_side_t side_;
    std::string saved_config_file_;
  };

  TEST_F(stream_stop, decision_table) {
    enum class expect_e { nothing, restored, scheduled, kept };
    struct case_t {
      const char *name;
      bool launched, streaming, managed;
      int running_app;
      bool revert_on_disconnect;
      std::int64_t delay;
      int paused_timeout;
      bool result;
      expect_e expect;
      const char *log;
    };
    const case_t cases[] {
      {"no stream since the last decision", false, false, false, -1, false, 0, 7200, false, expect_e::nothing, nullptr},
      {"another stream is active", true, true, false, -1, false, 0, 7200, false, expect_e::nothing, nullptr},
      {"a client display is still managed", true, false, true, -1, false, 0, 7200, false, expect_e::nothing, nullptr},
      {"no app: restore now", true, false, false, -1, false, 0, 7200, true, expect_e::restored, nullptr},
      {"no app: stream-end delay", true, false, false, 0, false, 3000, 7200, true, expect_e::scheduled, nullptr},
      {"revert on disconnect while the app runs", true, false, false, 5, true, 0, 7200, true, expect_e::restored, nullptr},
      {"paused session", true, false, false, 5, false, 0, 7200, true, expect_e::scheduled,
       "Linux private display: stream paused; scheduling output restore in 7200s."},
      {"kept for resume", true, false, false, 5, false, 3000, 0, true, expect_e::kept,
       "Linux private display: keeping the private output active for resume."},
    };
    for (const auto &c : cases) {
      reserve();
      side_.launched = c.launched;
      side_.streaming = c.streaming;
      side_.running_app = c.running_app;
      settings(c.revert_on_disconnect, c.delay, c.paused_timeout);
      if (c.managed) {
        remote_display_topology::coordinator_t::instance().request_desired("other", "other", {});
      }
      const auto before = lpd::state().generation.load();
      test_support::log_capture_t logs {0, "stream-stop"};

      EXPECT_EQ(lpd::on_stream_stopped({}), c.result) << c.name;
      const auto moved = lpd::state().generation.load() - before;
      switch (c.expect) {
        case expect_e::nothing:
        case expect_e::kept:
          EXPECT_EQ(moved, 0u) << c.name;
          EXPECT_TRUE(reserved()) << c.name;
          break;
        case expect_e::restored:
          EXPECT_FALSE(reserved()) << c.name;
          break;
        case expect_e::scheduled:
          EXPECT_EQ(moved, 1u) << c.name;
          EXPECT_TRUE(reserved()) << c.name;
          break;
      }
      if (c.log) {
        EXPECT_NE(logs.out().find(c.log), std::string::npos) << c.name << "\n" << logs.out();
      }
      // A decision forgets the launch: a second call decides nothing.
      if (c.result) {
        EXPECT_FALSE(side_.launched) << c.name;
        EXPECT_FALSE(lpd::on_stream_stopped({})) << c.name;
      }
      lpd::cancel_scheduled_revert();
      auto &coordinator = remote_display_topology::coordinator_t::instance();
      std::lock_guard lk {coordinator.mutex};
      coordinator.clients.clear();
    }
  }

  TEST_F(stream_stop, the_later_of_two_stream_ends_restores_once) {
    // The delay outlasts the time between the two ends also in a loaded
    // sanitizer run, or the first restore is due before the second end.
    settings(false, 1000, 7200);
    side_.running_app = -1;
    test_support::log_capture_t logs {0, "stream-stop"};
    ASSERT_TRUE(lpd::on_stream_stopped({}));
    side_.launched = true;
    ASSERT_TRUE(lpd::on_stream_stopped({}));
    ASSERT_TRUE(eventually([] { return !reserved(); }));
    // A further request runs after anything still pending: only one
    // restore went before it.
    reserve();
    lpd::schedule_revert(0ms, "marker");
    ASSERT_TRUE(eventually([] { return !reserved(); }));
    EXPECT_EQ(side_.gate_entries.load(), 2);
    const auto text = logs.out();
    const std::string line = "Linux private display: stream-end delay elapsed; restoring outputs.";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + line.size()), std::string::npos) << text;
  }

  TEST_F(stream_stop, a_launch_in_between_cancels_the_restore) {
    test_support::log_capture_t logs {0, "stream-stop"};
    lpd::schedule_revert(150ms, "stream-end delay");
    lpd::cancel_scheduled_revert();
    lpd::schedule_revert(400ms, "marker");
    ASSERT_TRUE(eventually([] { return !reserved(); }));
    EXPECT_EQ(side_.gate_entries.load(), 1);
    const auto text = logs.out();
    EXPECT_NE(text.find("marker elapsed"), std::string::npos) << text;
    EXPECT_EQ(text.find("stream-end delay elapsed"), std::string::npos) << text;
  }

  TEST_F(stream_stop, a_due_restore_yields_to_streams_and_leases) {
    struct case_t {
      const char *name;
      bool streaming, leased;
    };
    const case_t cases[] {{"a stream runs", true, false}, {"a Remote Monitor lease is held", false, true}};
    for (const auto &c : cases) {
      reserve();
      side_.streaming = c.streaming;
      auto &coordinator = remote_display_topology::coordinator_t::instance();
      if (c.leased) {
        coordinator.request_lease("m", "M", "1920x1080@60", false, 1);
      }
      const int entries = side_.gate_entries.load();
      lpd::schedule_revert(0ms, "stream-end delay");
      EXPECT_TRUE(eventually([&] { return side_.gate_entries.load() != entries; })) << c.name;
      EXPECT_EQ(side_.gate_entries.load(), entries + 1) << c.name;
      EXPECT_TRUE(reserved()) << c.name;
      side_.streaming = false;
      std::lock_guard lk {coordinator.mutex};
      coordinator.clients.clear();
    }
  }

  // Schedules, cancels and launches from many threads while the worker
  // runs restores: no request outlives its generation and nothing races.
  TEST_F(stream_stop, schedules_and_cancels_from_many_threads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) {
          if ((i + t) % 3 == 0) {
            lpd::cancel_scheduled_revert();
          } else {
            lpd::schedule_revert(std::chrono::milliseconds {i % 4}, "stream-end delay");
          }
        }
      });
    }
    for (auto &thread : threads) {
      thread.join();
    }
    reserve();
    lpd::schedule_revert(0ms, "marker");
    EXPECT_TRUE(eventually([] { return !reserved(); }));
  }

  // A stop returns only after a restore that is running has called its last
  // hook, and a restart lets later schedules run again.
  TEST_F(stream_stop, a_stop_waits_for_a_running_restore_and_a_restart_resumes) {
    std::atomic<bool> entered {false};
    std::atomic<bool> left {false};
    auto hooks = side_.hooks();
    hooks.under_gate = [&](const std::function<void()> &body) {
      entered = true;
      std::this_thread::sleep_for(300ms);
      body();
      left = true;
    };
    lpd::set_stream_hooks(hooks);
    lpd::schedule_revert(0ms, "stream-end delay");
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    lpd::stop_scheduled_revert();
    EXPECT_TRUE(left);
    EXPECT_FALSE(reserved());

    lpd::set_stream_hooks(side_.hooks());
    reserve();
    lpd::schedule_revert(0ms, "stream-end delay");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(reserved()) << "a stopped worker ran a restore";
    lpd::restart_scheduled_revert();
    lpd::schedule_revert(0ms, "stream-end delay");
    EXPECT_TRUE(eventually([] { return !reserved(); }));
  }

  TEST_F(stream_stop, shutdown_joins_a_worker_sleeping_out_the_paused_timeout) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        lpd::schedule_revert(lpd::seconds_to_ms(7200), "paused-session timeout");
        const auto start = std::chrono::steady_clock::now();
        lpd::stop_scheduled_revert();
        // A schedule after the stop starts nothing.
        lpd::schedule_revert(0ms, "stream-end delay");
        const bool ok = std::chrono::steady_clock::now() - start < 30s && reserved();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  }

}  // namespace
