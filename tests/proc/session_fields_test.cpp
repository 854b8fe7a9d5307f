// The settings a launch overrides for its entry (the gamepad choice, the
// capture output) change while other sessions' input and capture read them.
#include "proc/proc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "config/records/config.h"
#include "input/detail/handlers.h"
#include "proc_fixture.h"
#include "session/stream_lifecycle.h"

namespace {

  using proc_test::app_dir_t;
  using proc_test::load_app;

  // Launches and ends of an entry with a "gamepad" override beside the
  // input worker's readers: each read sees one choice or the other, whole
  // (under TSan, nothing races).
  TEST(SharedWithSessions, LaunchesAndEndsBesideTheInputReaders) {
    app_dir_t dir {"proc-fields"};
    config::input_t saved;
    {
      std::unique_lock lk {config::config_lock};
      saved = config::input;
      config::input.controller = true;
      config::input.gamepad = "auto";
      config::input.keybindings = {{0x41, 0x42}, {0x43, 0x44}};
    }
    auto app = load_app(dir, {{"gamepad", "x360"}, {"auto-detach", false}});
    std::atomic<bool> done {false};
    std::atomic<int> reads {0};
    std::thread reader {[&] {
      while (!done.load()) {
        const auto pad = input::detail::gamepad_options();
        EXPECT_TRUE(pad.gamepad == "auto" || pad.gamepad == "x360") << pad.gamepad;
        EXPECT_TRUE(input::detail::options().controller);
        EXPECT_EQ(input::detail::bound_key(0x41), 0x42);
        (void) config::configured_output_name();
        ++reads;
      }
    }};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds {20};
    for (int i = 0; (i < 50 || reads.load() < 200) && std::chrono::steady_clock::now() < until; ++i) {
      ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
      {
        std::shared_lock fields {config::session_fields_mutex};
        ASSERT_EQ(config::input.gamepad, "x360");
      }
      proc::proc.terminate(false, false, false, false);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    std::unique_lock lk {config::config_lock};
    EXPECT_EQ(config::input.gamepad, "auto");
    config::input = saved;
  }

  // A reader may hold the configuration lock shared while a launch ends
  // the application running before: the reload after the previous end,
  // still waiting for that lock exclusively, is not joined meanwhile.
  TEST(SharedWithSessions, AnEndUnderTheSharedLockDoesNotWaitForTheEarlierReload) {
    app_dir_t dir {"proc-reload"};
    auto app = load_app(dir, {{"auto-detach", false}});
    std::atomic<int> reloads {0};
    proc::lifecycle_services_t services;
    services.other_stream_active = [] {
      return false;
    };
    services.apply_config = [&] {
      std::unique_lock lk {config::config_lock};
      ++reloads;
    };
    proc::set_lifecycle_services(services);
    // Held on a thread of its own (no caller of the manager holds it), and
    // let go however the test ends.
    struct reader_t {
      std::promise<void> holding;
      std::promise<void> release;
      std::thread thread;
      reader_t() {
        thread = std::thread {[this, released = release.get_future()] {
          std::shared_lock held {config::config_lock};
          holding.set_value();
          released.wait();
        }};
        holding.get_future().wait();
      }
      void let_go() {
        if (thread.joinable()) {
          release.set_value();
          thread.join();
        }
      }
      ~reader_t() { let_go(); }
    } reader;
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    proc::proc.terminate(false, false, false, false);  // its reload now waits for `held`
    auto second = std::async(std::launch::async, [&] {
      EXPECT_EQ(proc::proc.launch_app(app, nullptr), 0);
      proc::proc.terminate(false, false, false, false);
    });
    const bool returned = second.wait_for(std::chrono::seconds {10}) == std::future_status::ready;
    // Released either way, so that a waiting join ends too.
    reader.let_go();
    second.get();
    EXPECT_TRUE(returned) << "the end waited for a reload blocked by its caller's lock";
    proc::proc.join_config_apply();
    EXPECT_EQ(reloads.load(), 2);
    proc::set_lifecycle_services({});
  }

  // An exception on the way out of an application's end does not leave the
  // stream gate counted as busy.
  TEST(SharedWithSessions, AFailingEndLowersTheGateCount) {
    app_dir_t dir {"proc-gate"};
    auto app = load_app(dir, {{"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    const auto before = nvhttp::stream_lifecycle_users.load();
    proc::lifecycle_services_t services;
    services.other_stream_active = []() -> bool {
      throw std::runtime_error {"probe failed"};
    };
    proc::set_lifecycle_services(services);
    EXPECT_THROW(proc::proc.terminate(false, false, false, false), std::runtime_error);
    EXPECT_EQ(nvhttp::stream_lifecycle_users.load(), before);
    proc::set_lifecycle_services({});
    proc::proc.terminate(false, false, false, false);
    EXPECT_EQ(proc::proc.running(), 0);
  }

}  // namespace
