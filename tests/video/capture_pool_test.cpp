// The capture image pool, the frame fan-out with its display switch, and the
// choice of the display to capture.
#include <gtest/gtest.h>

#include <sched.h>

#include <shared_mutex>

#include "capture_fixture.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "foundation/log_capture.h"
#include "support/skip.h"

using namespace video_test;
using namespace std::chrono_literals;

namespace {

  struct pool_fixture_t {
    video::capture_queue_t queue = std::make_shared<safe::queue_t<video::capture_ctx_t>>(30);
    std::vector<video::capture_ctx_t> consumers;
    video::capture_pool_t pool {queue, consumers};
    platf::test_pattern_display_t display {16, 16, 60};
    std::vector<std::string> names {"DP-1", "HDMI-A-1"};

    pool_fixture_t() {
      if (!mail::process_mail) {
        mail::process_mail = std::make_shared<safe::mail_raw_t>();
      }
      pool.switch_display = std::make_shared<safe::post_t<safe::event_t<int>>>(std::make_shared<safe::mail_raw_t>());
      pool.display_names = &names;
    }

    video::img_event_t add_consumer() {
      auto images = video::make_img_event();
      consumers.push_back({images, {}});
      return images;
    }
  };

  // A display that hands out no image.
  class barren_display_t: public platf::test_pattern_display_t {
  public:
    barren_display_t(): test_pattern_display_t {16, 16, 60} {}

    std::shared_ptr<platf::img_t> alloc_img() override { return nullptr; }
  };

  // A paced display that records wake-up requests.
  class paced_display_t: public platf::test_pattern_display_t {
  public:
    paced_display_t(): test_pattern_display_t {16, 16, 60} {}

    bool is_presentation_paced() override { return true; }

    void request_presentation_wakeup() override { ++wakeups; }

    int wakeups = 0;
  };

}  // namespace

TEST(capture_pool, first_pull_allocates_one_image_without_waiting) {
  test_support::log_capture_t log {0, "pool1"};
  pool_fixture_t f;
  std::shared_ptr<platf::img_t> img;
  ASSERT_TRUE(f.pool.wait(f.display, img));
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(f.pool.filled(), 1u);
  EXPECT_EQ(f.pool.wait_count(), 0u);
  EXPECT_FALSE(img->frame_timestamp.has_value());
  EXPECT_EQ(count_lines(log.lines(), "Capture image pool waited"), 0u);

  // A free pooled image is handed out again instead of a new one.
  auto *first = img.get();
  img.reset();
  ASSERT_TRUE(f.pool.wait(f.display, img));
  EXPECT_EQ(img.get(), first);
  EXPECT_EQ(f.pool.filled(), 1u);
}

TEST(capture_pool, all_twelve_in_use_makes_the_pull_wait_until_one_is_free) {
  test_support::log_capture_t log {0, "pool2"};
  pool_fixture_t f;
  std::vector<std::shared_ptr<platf::img_t>> held;
  for (int i = 0; i < 12; ++i) {
    std::shared_ptr<platf::img_t> img;
    ASSERT_TRUE(f.pool.wait(f.display, img));
    held.push_back(img);
  }
  std::thread releaser {[&] {
    std::this_thread::sleep_for(30ms);
    held.erase(held.begin());
  }};
  std::shared_ptr<platf::img_t> img;
  ASSERT_TRUE(f.pool.wait(f.display, img));
  releaser.join();
  EXPECT_EQ(f.pool.filled(), 12u);
  EXPECT_EQ(f.pool.wait_count(), 1u);
  EXPECT_EQ(count_lines(log.lines(), "Capture image pool waited"), 1u);
}

TEST(capture_pool, a_display_without_images_waits_until_the_queue_stops) {
  pool_fixture_t f;
  barren_display_t barren;
  std::thread stopper {[&] {
    std::this_thread::sleep_for(20ms);
    f.queue->stop();
  }};
  std::shared_ptr<platf::img_t> img;
  EXPECT_FALSE(f.pool.wait(barren, img));
  stopper.join();
  EXPECT_EQ(img, nullptr);
}

TEST(capture_pool, images_beyond_recent_use_are_dropped_after_three_seconds_never_those_in_use) {
  pool_fixture_t f;
  std::vector<std::shared_ptr<platf::img_t>> burst;
  for (int i = 0; i < 6; ++i) {
    std::shared_ptr<platf::img_t> img;
    ASSERT_TRUE(f.pool.wait(f.display, img));
    burst.push_back(img);
  }
  auto kept = burst[0];
  burst.clear();
  std::shared_ptr<platf::img_t> img;
  ASSERT_TRUE(f.pool.wait(f.display, img));
  EXPECT_EQ(f.pool.filled(), 6u) << "within the window nothing is dropped";
  img.reset();
  std::this_thread::sleep_for(3100ms);
  ASSERT_TRUE(f.pool.wait(f.display, img));
  // Two in use now (kept and the one just handed out): the rest goes.
  EXPECT_EQ(f.pool.filled(), 2u);
  EXPECT_EQ(kept.use_count(), 2) << "an image in use stays in the pool";
}

// An encoder slower than the frame interval asks for each picture: the pull
// that follows waits for its word, so the picture is taken when it can be
// encoded rather than left waiting for the encoder.
TEST(capture_pool, a_pull_waits_for_the_encoder_once_it_asks_for_images) {
  pool_fixture_t f;
  video::encoder_demand_t demand;
  f.pool.demand = &demand;
  std::shared_ptr<platf::img_t> img;
  const auto timed_pull = [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.pool.wait(f.display, img));
    img.reset();
    return std::chrono::steady_clock::now() - start;
  };
  // No encoder has asked yet (the wavelet loop never does): no wait.
  EXPECT_LT(timed_pull(), video::capture_pool_t::demand_wait_limit);

  demand.ready();
  EXPECT_LT(timed_pull(), video::capture_pool_t::demand_wait_limit) << "an ask that came first is taken at once";

  std::atomic<bool> asked {false};
  std::thread encoder {[&] {
    std::this_thread::sleep_for(30ms);
    asked = true;
    demand.ready();
  }};
  (void) timed_pull();
  EXPECT_TRUE(asked.load()) << "the pull returned before the encoder asked";
  encoder.join();

  // An encoder that stops asking (between sessions, stalled) holds the
  // capture for the limit only.
  EXPECT_GE(timed_pull(), video::capture_pool_t::demand_wait_limit);
}

// Once the pool has seen how long the encoder takes per picture and how long
// a capture takes, the next capture starts that much before the encoder is
// expected to ask: the encoder does not sit out the capture of each frame,
// and the picture does not wait long for the encoder either.
TEST(capture_pool, the_capture_starts_ahead_of_the_ask_by_its_own_time) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
    QM_SKIP_MACHINE() << "one processor: the capture does not run ahead of the encoder there";
  }
  pool_fixture_t f;
  auto images = f.add_consumer();
  video::encoder_demand_t demand;
  f.pool.demand = &demand;
  // Long enough that a loaded machine's scheduling delays stay well below
  // half a capture: without the head start the encoder idles a whole one.
  constexpr auto capture_time = 30ms;
  constexpr auto encode_time = 90ms;
  constexpr double bound_ms = std::chrono::duration<double, std::milli>(capture_time).count() / 2;
  std::vector<double> idle_ms, waited_ms;  // the encoder's thread only
  std::atomic<bool> done {false};
  // The encoder: asks, takes each image, "encodes" it for encode_time.
  std::thread encoder {[&] {
    auto ready = std::chrono::steady_clock::now();
    while (!done) {
      demand.ready(images->peek());
      if (auto img = images->pop(100ms)) {
        const auto taken = std::chrono::steady_clock::now();
        idle_ms.push_back(std::chrono::duration<double, std::milli>(taken - ready).count());
        waited_ms.push_back(std::chrono::duration<double, std::milli>(taken - *img->frame_timestamp).count());
        img.reset();
        std::this_thread::sleep_for(encode_time);
        ready = std::chrono::steady_clock::now();
      }
    }
  }};
  for (int frame = 0; frame < 20; ++frame) {
    std::shared_ptr<platf::img_t> img;
    ASSERT_TRUE(f.pool.wait(f.display, img));
    std::this_thread::sleep_for(capture_time);
    img->frame_timestamp = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.pool.fan_out(f.display, std::move(img), true));
  }
  done = true;
  encoder.join();
  ASSERT_GE(idle_ms.size(), 16u);
  const auto median_after_warm_up = [](std::vector<double> v) {
    v.erase(v.begin(), v.begin() + 6);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  EXPECT_LT(median_after_warm_up(idle_ms), bound_ms) << "the encoder waited out each capture";
  EXPECT_LT(median_after_warm_up(waited_ms), bound_ms) << "the pictures waited for the encoder";
}

TEST(capture_pool, a_stopped_queue_ends_a_pull_waiting_for_the_encoder) {
  pool_fixture_t f;
  video::encoder_demand_t demand;
  f.pool.demand = &demand;
  demand.ready();
  std::shared_ptr<platf::img_t> img;
  ASSERT_TRUE(f.pool.wait(f.display, img));
  img.reset();
  std::atomic<int> result {-1};
  std::thread capture {[&] { result = f.pool.wait(f.display, img) ? 1 : 0; }};
  std::this_thread::sleep_for(20ms);
  f.queue->stop();
  demand.wake();
  capture.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(capture_pool, following_a_slower_encoder_is_logged_once) {
  test_support::log_capture_t log {0, "pool-demand"};
  pool_fixture_t f;
  f.add_consumer();
  f.consumers.front().config.framerate = 60;
  video::encoder_demand_t demand;
  f.pool.demand = &demand;
  demand.ready();
  std::atomic<bool> done {false};
  // About 25 frames/s: each ask comes 40 ms after the picture before.
  std::thread encoder {[&] {
    while (!done) {
      std::this_thread::sleep_for(40ms);
      demand.ready();
    }
  }};
  std::shared_ptr<platf::img_t> img;
  const auto until = std::chrono::steady_clock::now() + 2600ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(f.pool.wait(f.display, img));
    img.reset();
  }
  done = true;
  encoder.join();
  EXPECT_EQ(count_lines(log.lines(), "of the 60 frames/s asked; each picture is now captured when the encoder is ready for it"), 1u);
}

TEST(fan_out, stopped_consumers_leave_and_new_ones_get_the_next_frame) {
  pool_fixture_t f;
  auto a = f.add_consumer();
  auto b = f.add_consumer();
  b->stop();
  auto late = video::make_img_event();
  f.queue->push({late, {}});

  auto img = f.display.alloc_img();
  EXPECT_TRUE(f.pool.fan_out(f.display, std::shared_ptr<platf::img_t> {img}, true));
  EXPECT_EQ(f.consumers.size(), 2u) << "b dropped, late admitted after the fan-out";
  EXPECT_TRUE(a->peek());
  EXPECT_FALSE(late->peek()) << "admitted during this call: images from the next call on";

  EXPECT_TRUE(f.pool.fan_out(f.display, std::shared_ptr<platf::img_t> {img}, true));
  EXPECT_TRUE(late->peek());
}

TEST(fan_out, paced_display_admits_first_and_asks_for_a_wakeup_only_without_a_frame) {
  pool_fixture_t f;
  paced_display_t paced;
  f.pool.paced = true;
  auto first = video::make_img_event();
  f.queue->push({first, {}});
  EXPECT_TRUE(f.pool.fan_out(paced, nullptr, false));
  EXPECT_EQ(paced.wakeups, 1);

  auto second = video::make_img_event();
  f.queue->push({second, {}});
  auto img = paced.alloc_img();
  EXPECT_TRUE(f.pool.fan_out(paced, std::move(img), true));
  EXPECT_EQ(paced.wakeups, 1);
  EXPECT_TRUE(second->peek()) << "admitted before the fan-out: gets this frame";

  first->stop();
  second->stop();
  EXPECT_FALSE(f.pool.fan_out(paced, nullptr, false)) << "no consumer left on a paced display";
}

TEST(fan_out, a_stopped_queue_ends_the_capture_call) {
  pool_fixture_t f;
  f.add_consumer();
  f.queue->stop();
  EXPECT_FALSE(f.pool.fan_out(f.display, f.display.alloc_img(), true));
}

TEST(fan_out, display_switch_requests) {
  struct case_t {
    int raised;
    bool explicit_source;
    bool keeps_capturing;
    std::optional<std::string> requested;
  };
  const case_t cases[] {
    {1, false, false, "HDMI-A-1"},
    {5, false, false, "HDMI-A-1"},  // past the end: the last display
    {-1, false, false, std::nullopt},  // a reinit only
    {0, true, true, std::nullopt},  // explicit source: cleared, capture goes on
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raised);
    pool_fixture_t f;
    f.add_consumer();
    f.pool.explicit_source = c.explicit_source;
    f.pool.requested_display = "stale";
    f.pool.switch_display->raise(c.raised);
    EXPECT_EQ(f.pool.fan_out(f.display, f.display.alloc_img(), true), c.keeps_capturing);
    EXPECT_EQ(f.pool.reinit_requested, !c.keeps_capturing);
    EXPECT_EQ(f.pool.requested_display, c.requested);
    // Seen once: the next call goes on.
    f.pool.reinit_requested = false;
    EXPECT_TRUE(f.pool.fan_out(f.display, f.display.alloc_img(), true));
  }
}

TEST(display_names, lookups_for_a_switch) {
  const std::vector<std::string> names {"DP-1", "HDMI-A-1"};
  EXPECT_EQ(video::find_display_index("hdmi-a-1", names), 1u);
  EXPECT_EQ(video::find_display_index("HDMI-A", names), std::nullopt);
  EXPECT_EQ(video::display_name_for_switch(false, 0, names), "DP-1");
  EXPECT_EQ(video::display_name_for_switch(false, 9, names), "HDMI-A-1");
  EXPECT_EQ(video::display_name_for_switch(false, -1, names), std::nullopt);
  EXPECT_EQ(video::display_name_for_switch(true, 1, names), std::nullopt);
  EXPECT_EQ(video::display_name_for_switch(false, 0, {}), std::nullopt);
}

namespace {

  // Sets output_name and the runtime override for one case and restores both.
  class selection_guard_t {
  public:
    selection_guard_t(const std::string &output_name, std::optional<std::string> override_name) {
      std::unique_lock lk {config::config_lock};
      saved_ = config::video.output_name;
      config::video.output_name = output_name;
      lk.unlock();
      config::set_output_name_override(std::move(override_name));
    }

    ~selection_guard_t() {
      config::set_output_name_override(std::nullopt);
      std::unique_lock lk {config::config_lock};
      config::video.output_name = saved_;
    }

  private:
    std::string saved_;
  };

}  // namespace

TEST(select_capture_display, order_of_preference) {
  struct case_t {
    const char *what;
    std::string configured;
    std::optional<std::string> override_name;
    std::vector<std::string> before;
    int index_before;
    std::vector<std::string> listed;
    int index_after;
    const char *line;  // expected in the log, or null
  };
  const case_t cases[] {
    {"configured name, any case", "HDMI-A-1", std::nullopt, {}, -1, {"DP-1", "hdmi-a-1"}, 1, nullptr},
    {"configured name absent", "HDMI-A-2", std::nullopt, {}, -1, {"DP-1", "HDMI-A-1"}, 0, "Warning: Previous active display [HDMI-A-2] is no longer present"},
    {"override wins over the previous display", "", "HDMI-A-1", {"DP-1", "HDMI-A-1"}, 0, {"DP-1", "HDMI-A-1"}, 1, nullptr},
    {"absent override falls back to the previous display", "", "DP-9", {"DP-1", "HDMI-A-1"}, 1, {"DP-1", "HDMI-A-1"}, 1,
     "Warning: Runtime display override [DP-9] mapped to [DP-9] but was not found in the capture display list"},
    {"previous display gone", "", std::nullopt, {"DP-1", "HDMI-A-1"}, 1, {"DP-1"}, 0, "Warning: Previous active display [HDMI-A-1] is no longer present"},
    {"nothing listed on a first selection", "HDMI-A-1", std::nullopt, {}, -1, {}, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_support::log_capture_t log {0, "select"};
    selection_guard_t settings {c.configured, c.override_name};
    capture_platform_guard_t platform {{}, [&](platf::mem_type_e) { return c.listed; }};
    auto names = c.before;
    int index = c.index_before;
    video::select_capture_display(platf::mem_type_e::system, names, index, std::nullopt, false, true);
    EXPECT_EQ(index, c.index_after);
    if (c.listed.empty()) {
      EXPECT_EQ(names, std::vector<std::string> {c.configured});
    } else {
      EXPECT_EQ(names, c.listed);
    }
    if (c.line) {
      EXPECT_EQ(count_lines(log.lines(), c.line), 1u);
    }
  }
}

TEST(select_capture_display, an_empty_list_after_some_keeps_them_and_logs_only_when_asked) {
  for (const bool log_it : {true, false}) {
    test_support::log_capture_t log {0, "select-empty"};
    capture_platform_guard_t platform {{}, [](platf::mem_type_e) { return std::vector<std::string> {}; }};
    std::vector<std::string> names {"DP-1", "HDMI-A-1"};
    int index = 1;
    video::select_capture_display(platf::mem_type_e::system, names, index, std::nullopt, false, log_it);
    EXPECT_EQ(names, (std::vector<std::string> {"DP-1", "HDMI-A-1"}));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(count_lines(log.lines(), "No displays were found after reenumeration; retrying with backoff."), log_it ? 1u : 0u);
  }
}

TEST(select_capture_display, remote_monitor_takes_only_its_output) {
  capture_platform_guard_t platform {{}, [](platf::mem_type_e) { return std::vector<std::string> {"DP-1", "HDMI-A-1"}; }};
  {
    std::vector<std::string> names;
    int index = -1;
    video::select_capture_display(platf::mem_type_e::system, names, index, std::string {"hdmi-a-1"}, true, true);
    EXPECT_EQ(index, 1);
  }
  {
    test_support::log_capture_t log {0, "remote"};
    std::vector<std::string> names;
    int index = 0;
    video::select_capture_display(platf::mem_type_e::system, names, index, std::string {"DP-7"}, true, true);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(index, -1);
    EXPECT_TRUE(log.lines().empty()) << "an absent assigned output is silent";
  }
  {
    test_support::log_capture_t log {0, "remote2"};
    std::vector<std::string> names;
    int index = 0;
    video::select_capture_display(platf::mem_type_e::system, names, index, std::nullopt, true, true);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(count_lines(log.lines(), "Error: Remote monitor capture has no assigned output; refusing global display selection."), 1u);
  }
}
